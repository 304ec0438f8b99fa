#include "platform/default_route.h"

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace mirvak::platform {

void PrintTo(const DefRoute& r, std::ostream* os) {
  *os << "{af:" << r.af << " ifname:" << r.ifname << " gateway:" << r.gateway << "}";
}

namespace {

// The real kernel, in a network namespace (and a fresh /sys) of a child's own: a veth
// interface with a default route, and a TUN device with a better one that must be passed
// over.
TEST(Protect, BindsToThePhysicalDefaultInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
    ::umount2("/sys", MNT_DETACH);
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) ::_exit(10);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    base::Error none = Protect(fd);
    if (none.Message() != "no default route") ::_exit(20);
    if (std::system("ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 up && "
                    "ip addr add 198.18.0.1/24 dev d0 && "
                    "ip route add default via 198.18.0.254 dev d0 metric 50") != 0) {
      ::_exit(11);
    }
    bool tun = std::system("ip tuntap add mode tun name t0 2>/dev/null && ip link set t0 up && "
                           "ip route add default dev t0 metric 1") == 0;
    if (Protect(fd)) ::_exit(21);
    char dev[IF_NAMESIZE] = {};
    socklen_t len = sizeof dev;
    if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) != 0) ::_exit(22);
    if (std::strcmp(dev, "d0") != 0) ::_exit(23);
    auto idx = DefaultIface();
    if (!idx || *idx != ::if_nametoindex("d0")) ::_exit(24);
    ::_exit(tun ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  if (code == 10) GTEST_SKIP() << "no network namespace here";
  if (code == 11) GTEST_SKIP() << "ip cannot make a veth pair here";
  EXPECT_NE(code, 20) << "protect without a default route must fail with \"no default route\"";
  EXPECT_EQ(code, 0) << (code == 1 ? "no TUN device here: the tunnel case did not run" : "");
}

}  // namespace
}  // namespace mirvak::platform
