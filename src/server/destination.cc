#include "server/destination.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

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
  if (a[0] >= 224) return true;                                 // multicast and reserved
  return false;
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
  static const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMappedPrefix, 12) == 0) return isV4Internal(v6 + 12);
  bool allZeroButLast = true;
  for (int i = 0; i < 15; i++) allZeroButLast = allZeroButLast && v6[i] == 0;
  if (allZeroButLast && (v6[15] == 0 || v6[15] == 1)) return true;  // :: and ::1
  if ((v6[0] & 0xfe) == 0xfc) return true;                          // fc00::/7 unique local
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;         // fe80::/10 link-local
  if (v6[0] == 0xff) return true;                                   // multicast
  return false;
}

}  // namespace mirvak::server
