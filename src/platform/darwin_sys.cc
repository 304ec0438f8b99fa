// darwin's system calls behind DarwinSys; compiled on darwin only.
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/darwin_net.h"
#include "platform/sys_error.h"

namespace mirvak::platform {

namespace {

class RealDarwinSys final : public DarwinSys {
 public:
  base::Result<std::vector<std::uint8_t>> RouteDump(int family) override {
    int mib[6] = {CTL_NET, PF_ROUTE, 0, family, NET_RT_DUMP, 0};
    // The table may grow between the size query and the read: retry with the new size.
    for (int attempt = 0; attempt < 5; attempt++) {
      std::size_t n = 0;
      if (::sysctl(mib, 6, nullptr, &n, nullptr, 0) != 0) {
        return base::Error::New("route dump: " + ErrnoText(errno));
      }
      std::vector<std::uint8_t> buf(n + n / 4 + 1024);
      n = buf.size();
      if (::sysctl(mib, 6, buf.data(), &n, nullptr, 0) == 0) {
        buf.resize(n);
        return buf;
      }
      if (errno != ENOMEM) return base::Error::New("route dump: " + ErrnoText(errno));
    }
    return base::Error::New("route dump: " + ErrnoText(ENOMEM));
  }
  unsigned IfNameToIndex(const std::string& name) override { return ::if_nametoindex(name.c_str()); }
  std::optional<std::string> IfIndexToName(unsigned index) override {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
    return std::string(name);
  }
  int Pid() override { return static_cast<int>(::getpid()); }
  base::Result<int> OpenRouteSocket() override {
    int fd = ::socket(PF_ROUTE, SOCK_RAW, 0);
    if (fd < 0) return base::Error::New("socket: " + ErrnoText(errno));
    // Replies are not read: keep them from filling the socket's buffer.
    int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_USELOOPBACK, &off, sizeof off);
    ::shutdown(fd, SHUT_RD);
    return fd;
  }
  int WriteRouteSocket(int sock, std::span<const std::uint8_t> msg) override {
    for (;;) {
      ssize_t n = ::write(sock, msg.data(), msg.size());
      if (n >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
  void CloseRouteSocket(int sock) override { ::close(sock); }
  int SetSockOptU32(int fd, int level, int option, std::uint32_t value) override {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0 ? 0 : errno;
  }
};

}  // namespace

std::shared_ptr<DarwinSys> MakeDarwinSys() { return std::make_shared<RealDarwinSys>(); }

}  // namespace mirvak::platform
