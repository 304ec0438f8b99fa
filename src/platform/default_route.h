#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace mirvak::platform {

// Address families as the system numbers them.
#if defined(__APPLE__)
inline constexpr int kAfInet6 = 30;
#else
inline constexpr int kAfInet6 = 10;
#endif
inline constexpr int kAfInet = 2;

// `defRoute`: one default route.
struct DefRoute {
  int af = 0;           // kAfInet or kAfInet6
  std::string ifname;   // e.g. en0, eth0
  std::string gateway;  // empty for a route to the interface itself; IPv6 link-local with "%ifname"
  bool operator==(const DefRoute&) const = default;
};

// Tells whether an interface is a tunnel (a TUN device: this daemon's or another VPN's),
// whose routes never count as the physical default.
using IsTunnelFunc = std::function<bool(const std::string& ifname)>;

// linux: the default route of a family from the kernel's tables in the text of
// /proc/net/route (IPv4) or /proc/net/ipv6_route (IPv6): among the routes that are up, not
// rejecting, with an all-zero destination and prefix, and not through a tunnel or the
// loopback interface, the one of lowest metric (the first of equal ones). Pure.
std::optional<DefRoute> ParseProcDefaultRoute(int af, std::string_view table,
                                              const IsTunnelFunc& isTunnel);

// `realDefault`: the physical default route of a family, read afresh from the kernel;
// nothing when there is none or the table cannot be read. linux only for now.
std::optional<DefRoute> RealDefault(int af);

// `defaultIface`: the index of the interface of the physical default route, IPv4 first,
// then IPv6. Fails with "no default route".
base::Result<unsigned> DefaultIface();

// `protect`: binds a socket to the interface of the physical default route, so that it
// never enters the tunnel. Fails with "no default route", or "bind to interface %d: %v"
// with the index and the system's reason. Thread-safe; reads the routing table each call.
base::Error Protect(int fd);

}  // namespace mirvak::platform
