#include "server/destination.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "base/strconv.h"

namespace mirvak::server {

namespace {

base::Error destError(std::string_view text, std::string_view reason) {
  return base::Error::New("destination " + base::Quote(text) + ": " + std::string(reason));
}

base::Error addrError(std::string_view text, std::string_view reason) {
  return base::Error::New("address " + base::Quote(text) + ": " + std::string(reason));
}

bool isV4Internal(const std::uint8_t a[4]) {
  if (a[0] == 0 || a[0] == 127 || a[0] == 10) return true;     // this network, loopback, private
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return true;         // 172.16.0.0/12
  if (a[0] == 192 && a[1] == 168) return true;                  // 192.168.0.0/16
  if (a[0] == 169 && a[1] == 254) return true;                  // link-local
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return true;         // 100.64.0.0/10 shared (CGNAT)
  if (a[0] >= 224) return true;                                 // multicast and reserved
  return false;
}

bool allZero(const std::uint8_t* p, int n) {
  for (int i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The IPv4 address an IPv6 address carries in a fixed place, if it is of such a form:
// IPv4-mapped ::ffff:a.b.c.d, IPv4-compatible ::a.b.c.d (which takes in :: and ::1, judged
// as 0.0.0.0 and 0.0.0.1), IPv4-translated ::ffff:0:a.b.c.d, NAT64 64:ff9b::a.b.c.d and
// 64:ff9b:1::a.b.c.d, and 6to4 2002:aabb:ccdd::/48.
bool embeddedV4(const std::uint8_t v6[16], std::uint8_t out[4]) {
  static const std::uint8_t kNAT64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static const std::uint8_t kLocalNAT64[12] = {0, 0x64, 0xff, 0x9b, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::uint8_t* from = nullptr;
  if (allZero(v6, 10) && ((v6[10] == 0xff && v6[11] == 0xff) || (v6[10] == 0 && v6[11] == 0))) {
    from = v6 + 12;
  } else if (allZero(v6, 8) && v6[8] == 0xff && v6[9] == 0xff && v6[10] == 0 && v6[11] == 0) {
    from = v6 + 12;
  } else if (std::memcmp(v6, kNAT64, 12) == 0 || std::memcmp(v6, kLocalNAT64, 12) == 0) {
    from = v6 + 12;
  } else if (v6[0] == 0x20 && v6[1] == 0x02) {
    from = v6 + 2;
  }
  if (from == nullptr) return false;
  std::memcpy(out, from, 4);
  return true;
}

// The rest of the local-use translation prefix 64:ff9b:1::/48: a translator of the operator's
// own network, whose place for the IPv4 address the address does not tell, so it cannot be
// judged and counts as internal.
bool localTranslator(const std::uint8_t v6[16]) {
  return v6[0] == 0 && v6[1] == 0x64 && v6[2] == 0xff && v6[3] == 0x9b && v6[4] == 0 &&
         v6[5] == 1;
}

}  // namespace

base::Result<Destination> SplitHostPort(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return addrError(text, "missing port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return addrError(text, "bad brackets");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return addrError(text, "too many colons");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return addrError(text, "bad brackets");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return addrError(text, "bad port");
  }
  if (host.empty()) return addrError(text, "missing host");
  Destination d;
  d.host = std::string(host);
  d.port = static_cast<std::uint16_t>(value);
  return d;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

base::Result<Destination> ParseDestination(std::string_view text) {
  constexpr std::string_view kRequest = "mirvak:";
  constexpr std::string_view kUDP = "udp:";
  constexpr std::string_view kICMP = "icmp:";
  if (text.starts_with(kRequest)) {
    Destination d;
    d.kind = DestKind::kRequest;
    d.name = std::string(text.substr(kRequest.size()));
    return d;
  }
  if (text.starts_with(kICMP)) {
    std::string addr(text.substr(kICMP.size()));
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return destError(text, "not an IPv4 address");
    Destination d;
    d.kind = DestKind::kICMP;
    d.host = addr;
    return d;
  }
  DestKind kind = DestKind::kTCP;
  std::string_view rest = text;
  if (text.starts_with(kUDP)) {
    kind = DestKind::kUDP;
    rest = text.substr(kUDP.size());
  }
  base::Result<Destination> d = SplitHostPort(rest);
  if (!d) return destError(text, d.error().Message());
  if (d->port == 0) return destError(text, "port 0");
  d->kind = kind;
  return d;
}

base::Error AddRewrite(Rewrites& rewrites, std::string_view rule) {
  std::size_t eq = rule.find('=');
  if (eq == std::string_view::npos) {
    return base::Error::New("rewrite " + base::Quote(rule) + ": want FROM=TO");
  }
  std::string_view from = rule.substr(0, eq);
  std::string_view to = rule.substr(eq + 1);
  for (std::string_view side : {from, to}) {
    base::Result<Destination> d = SplitHostPort(side);
    if (!d) return base::Error::New("rewrite " + base::Quote(rule) + ": " + d.error().Message());
  }
  base::Result<Destination> f = SplitHostPort(from);
  base::Result<Destination> t = SplitHostPort(to);
  rewrites[JoinHostPort(f->host, f->port)] = JoinHostPort(t->host, t->port);
  return {};
}

void ApplyRewrite(const Rewrites& rewrites, Destination& d) {
  if (d.kind == DestKind::kRequest || d.kind == DestKind::kICMP) return;
  auto it = rewrites.find(JoinHostPort(d.host, d.port));
  if (it == rewrites.end()) return;
  base::Result<Destination> to = SplitHostPort(it->second);
  if (!to) return;  // validated when added
  d.host = to->host;
  d.port = to->port;
}

bool IsInternalAddress(std::string_view address) {
  // An IPv6 zone index ("%1", "%eth0") picks an interface, not another address: the system
  // ignores it for every address but link-local ones, so judge the address without it.
  std::string text(address.substr(0, address.find('%')));
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return isV4Internal(v4);
  std::uint8_t v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  // Forms that carry an IPv4 address reach that address (through the system, a translator or
  // a relay), so they are judged by it.
  std::uint8_t embedded[4];
  if (embeddedV4(v6, embedded)) return isV4Internal(embedded);
  if (localTranslator(v6)) return true;
  // Teredo (2001::/32): packets go to the client's address (the last 32 bits, inverted) by
  // way of the Teredo server's (bits 32 to 63); either one internal makes the whole internal.
  if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0 && v6[3] == 0) {
    std::uint8_t client[4];
    for (int i = 0; i < 4; i++) client[i] = static_cast<std::uint8_t>(~v6[12 + i]);
    return isV4Internal(v6 + 4) || isV4Internal(client);
  }
  if ((v6[0] & 0xfe) == 0xfc) return true;                          // fc00::/7 unique local
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;         // fe80::/10 link-local
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0xc0) return true;         // fec0::/10 site-local
  if (v6[0] == 0xff) return true;                                   // multicast
  return false;
}

namespace {

// An address as 16 bytes, IPv4 ones IPv4-mapped, so that both spellings compare equal.
using addrBytes = std::array<std::uint8_t, 16>;

bool toBytes(std::string_view address, addrBytes& out) {
  std::string text(address.substr(0, address.find('%')));
  out = {};
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

// The host's own addresses, read again when a second has passed since the last reading.
struct hostAddrs {
  std::mutex mu;
  std::set<addrBytes> addrs;
  std::chrono::steady_clock::time_point at{};
  bool read = false;
};

void readHostAddrs(std::set<addrBytes>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    addrBytes b{};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      b[10] = b[11] = 0xff;
      std::memcpy(b.data() + 12, &sin->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.insert(b);
  }
  ::freeifaddrs(list);
}

}  // namespace

bool IsHostAddress(std::string_view address) {
  addrBytes b;
  if (!toBytes(address, b)) return false;
  static hostAddrs cache;
  std::lock_guard<std::mutex> lock(cache.mu);
  const auto now = std::chrono::steady_clock::now();
  if (!cache.read || now - cache.at >= std::chrono::seconds(1)) {
    readHostAddrs(cache.addrs);
    cache.at = now;
    cache.read = true;
  }
  return cache.addrs.count(b) > 0;
}

bool IsRefusedAddress(std::string_view address) {
  return IsInternalAddress(address) || IsHostAddress(address);
}

}  // namespace mirvak::server
