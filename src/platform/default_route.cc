#include "platform/default_route.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "platform/files.h"
#include "platform/sys_error.h"

namespace mirvak::platform {

namespace {

constexpr std::uint32_t kRtfUp = 0x1;
constexpr std::uint32_t kRtfGateway = 0x2;
constexpr std::uint32_t kRtfReject = 0x200;

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool hex32(std::string_view s, std::uint32_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc{} && p == s.data() + s.size();
}

bool allZero(std::string_view s) {
  for (char c : s) {
    if (c != '0') return false;
  }
  return !s.empty();
}

// One candidate line turned into a route; false when the line is no physical default.
struct Candidate {
  DefRoute route;
  std::uint32_t metric = 0;
};

bool parseV4(std::string_view line, const IsTunnelFunc& isTunnel, Candidate& c) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  auto f = fieldsOf(line);
  if (f.size() < 8) return false;
  std::uint32_t flags = 0, gw = 0, metric = 0;
  if (!hex32(f[3], flags) || !hex32(f[2], gw) || !hex32(f[6], metric)) return false;
  if (!(flags & kRtfUp) || (flags & kRtfReject)) return false;
  if (!allZero(f[1]) || !allZero(f[7])) return false;
  std::string ifname(f[0]);
  if (ifname == "lo" || isTunnel(ifname)) return false;
  c.route.af = kAfInet;
  c.route.ifname = ifname;
  if ((flags & kRtfGateway) && gw != 0) {
    // The table holds the address in the kernel's (network) byte order, printed as a host
    // integer.
    in_addr a{};
    a.s_addr = gw;
    char buf[INET_ADDRSTRLEN];
    c.route.gateway = ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
  }
  c.metric = metric;
  return true;
}

bool parseV6(std::string_view line, const IsTunnelFunc& isTunnel, Candidate& c) {
  // dst dst_len src src_len next_hop metric refcnt use flags iface
  auto f = fieldsOf(line);
  if (f.size() < 10 || f[0].size() != 32 || f[4].size() != 32) return false;
  std::uint32_t plen = 0, metric = 0, flags = 0;
  if (!hex32(f[1], plen) || !hex32(f[5], metric) || !hex32(f[8], flags)) return false;
  if (!(flags & kRtfUp) || (flags & kRtfReject)) return false;
  if (!allZero(f[0]) || plen != 0) return false;
  std::string ifname(f[9]);
  if (ifname == "lo" || isTunnel(ifname)) return false;
  c.route.af = kAfInet6;
  c.route.ifname = ifname;
  if (!allZero(f[4])) {
    in6_addr a{};
    for (int i = 0; i < 16; i++) {
      std::uint32_t b = 0;
      if (!hex32(f[4].substr(static_cast<std::size_t>(i) * 2, 2), b)) return false;
      a.s6_addr[i] = static_cast<std::uint8_t>(b);
    }
    char buf[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &a, buf, sizeof buf)) {
      c.route.gateway = buf;
      if (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80) c.route.gateway += "%" + ifname;
    }
  }
  c.metric = metric;
  return true;
}

// A TUN device: named like one ("utun", as the daemon's own and other VPNs' on darwin),
// or marked as one by the kernel.
bool isTunnelInterface(const std::string& ifname) {
  if (ifname.rfind("utun", 0) == 0) return true;
  struct stat st{};
  return ::stat(("/sys/class/net/" + ifname + "/tun_flags").c_str(), &st) == 0;
}

}  // namespace

std::optional<DefRoute> ParseProcDefaultRoute(int af, std::string_view table,
                                              const IsTunnelFunc& isTunnel) {
  std::optional<Candidate> best;
  std::size_t start = 0;
  bool first = true;
  while (start <= table.size()) {
    auto nl = table.find('\n', start);
    std::string_view line = table.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? table.size() + 1 : nl + 1;
    bool heading = af == kAfInet && first;  // only the IPv4 table has a heading
    first = false;
    if (heading || line.empty()) continue;
    Candidate c;
    bool ok = af == kAfInet ? parseV4(line, isTunnel, c) : parseV6(line, isTunnel, c);
    if (ok && (!best || c.metric < best->metric)) best = c;
  }
  if (!best) return std::nullopt;
  return best->route;
}

std::optional<DefRoute> RealDefault(int af) {
#if defined(__linux__)
  auto table = ReadFile(af == kAfInet ? "/proc/net/route" : "/proc/net/ipv6_route");
  if (!table) return std::nullopt;
  return ParseProcDefaultRoute(af, *table, isTunnelInterface);
#else
  (void)af;
  return std::nullopt;  // darwin reads the route dump (NET_RT_DUMP); not wired yet
#endif
}

base::Result<unsigned> DefaultIface() {
  for (int af : {kAfInet, kAfInet6}) {
    auto r = RealDefault(af);
    if (!r) continue;
    unsigned idx = ::if_nametoindex(r->ifname.c_str());
    if (idx != 0) return idx;
  }
  return base::Error::New("no default route");
}

base::Error Protect(int fd) {
  auto idx = DefaultIface();
  if (!idx) return idx.error();
#if defined(__linux__)
  // One option binds the socket for both families.
  int v = static_cast<int>(*idx);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &v, sizeof v) == 0) return {};
  int err = errno;
  char name[IF_NAMESIZE] = {};
  if (err == ENOPROTOOPT && ::if_indextoname(*idx, name)) {
    // Kernels before 5.0 know the option only by name.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name) == 0) return {};
    err = errno;
  }
  return base::Error::New("bind to interface " + std::to_string(*idx) + ": " + ErrnoText(err));
#else
  // darwin: IP_BOUND_IF (IPv4) and IPV6_BOUND_IF (IPv6), either one succeeding is enough.
  std::uint32_t v = *idx;
  int e4 = ::setsockopt(fd, IPPROTO_IP, 25, &v, sizeof v) == 0 ? 0 : errno;
  int e6 = ::setsockopt(fd, IPPROTO_IPV6, 125, &v, sizeof v) == 0 ? 0 : errno;
  if (e4 == 0 || e6 == 0) return {};
  return base::Error::New("bind to interface " + std::to_string(*idx) + ": " + ErrnoText(e4));
#endif
}

}  // namespace mirvak::platform
