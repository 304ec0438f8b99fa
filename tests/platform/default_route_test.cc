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

bool noTunnels(const std::string& ifname) { return ifname.rfind("utun", 0) == 0 || ifname == "tun0"; }

constexpr const char* kV4Heading =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct Case {
  const char* name;
  int af;
  std::string table;
  std::optional<DefRoute> want;
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseProcDefaultRouteCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParseProcDefaultRouteCases, Finds) {
  const Case& c = GetParam();
  EXPECT_EQ(ParseProcDefaultRoute(c.af, c.table, noTunnels), c.want);
}

// 198.18.0.254 as the kernel prints it: the network-order word as a host integer.
INSTANTIATE_TEST_SUITE_P(
    Tables, ParseProcDefaultRouteCases,
    ::testing::Values(
        Case{"lowest_metric_wins", kAfInet,
             std::string(kV4Heading) +
                 "wlan0\t00000000\t0A0012C6\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                 "eth0\t00000000\tFE0012C6\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                 "eth0\t000012C6\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
             DefRoute{kAfInet, "eth0", "198.18.0.254"}},
        Case{"tunnels_down_and_reject_skipped", kAfInet,
             std::string(kV4Heading) +
                 "utun3\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                 "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                 "eth1\t00000000\tFE0012C6\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                 "eth2\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n"
                 "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                 "eth0\t00000000\t00000000\t0001\t0\t0\t900\t00000000\t0\t0\t0\n",
             DefRoute{kAfInet, "eth0", ""}},
        Case{"equal_metrics_first", kAfInet,
             std::string(kV4Heading) +
                 "eth1\t00000000\tFE0012C6\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
                 "eth0\t00000000\tFE0012C6\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
             DefRoute{kAfInet, "eth1", "198.18.0.254"}},
        Case{"only_a_network_route", kAfInet,
             std::string(kV4Heading) +
                 "eth0\t000012C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
             std::nullopt},
        Case{"heading_only", kAfInet, kV4Heading, std::nullopt},
        Case{"garbage", kAfInet, std::string(kV4Heading) + "eth0 zz\n\n\t\n", std::nullopt},
        Case{"v6_link_local_gateway_gets_zone", kAfInet6,
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
             "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n"
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
             "fe800000000000000000000000000001 00000400 00000001 00000000 00450003 eth0\n",
             DefRoute{kAfInet6, "eth0", "fe80::1%eth0"}},
        Case{"v6_global_gateway_and_prefix_route", kAfInet6,
             "fd000198001800000000000000000000 30 00000000000000000000000000000000 00 "
             "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n"
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
             "fd0001980018000000000000000000fe 00000400 00000001 00000000 00000003 eth0\n",
             DefRoute{kAfInet6, "eth0", "fd00:198:18::fe"}},
        Case{"v6_none", kAfInet6, "", std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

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
