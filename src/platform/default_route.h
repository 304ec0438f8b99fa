#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace mirvak::platform {

class NetBackend;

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

// `realDefault`: the physical default route of a family, read afresh from the kernel by
// this system's backend (net_backend.h); nothing when there is none or the table cannot be
// read.
std::optional<DefRoute> RealDefault(int af);

// `defaultIface`: the index of the interface of the physical default route, IPv4 first,
// then IPv6. Fails with "no default route".
base::Result<unsigned> DefaultIface();
base::Result<unsigned> DefaultIface(NetBackend& net);

// `protect`: binds a socket to the interface of the physical default route, so that it
// never enters the tunnel. Fails with "no default route", or "bind to interface %d: %v"
// with the index and the system's reason. Thread-safe; reads the routing table each call.
base::Error Protect(int fd);
base::Error Protect(NetBackend& net, int fd);

}  // namespace mirvak::platform
