#pragma once

// darwin's routing messages as bytes: the route messages that the daemon writes to the
// routing socket (PF_ROUTE) for the direct routes, and the route-table dump (sysctl
// NET_RT_DUMP) from which the physical default route is read. Portable code: the Linux
// build compiles and tests it against the layouts of the system's headers; only the system
// calls around it are darwin's own (darwin_net.h).
//
// Layout (all integers in the machine's native byte order, little-endian on x86-64):
//   struct rt_msghdr, 92 bytes: u16 msglen, u8 version (5), u8 type, u16 index, 2 bytes
//   padding, i32 flags, i32 addrs, i32 pid, i32 seq, i32 errno, i32 use, u32 inits,
//   struct rt_metrics (14 x u32);
//   then one socket address per bit of `addrs` (destination 0x1, gateway 0x2, netmask 0x4,
//   genmask 0x8, interface 0x10, interface address 0x20, author 0x40, broadcast 0x80), each
//   starting with u8 length and u8 family and taking its length rounded up to 4 bytes (a
//   length of 0 takes 4 bytes).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/default_route.h"
#include "split/split.h"

namespace mirvak::platform::darwin {

inline constexpr std::size_t kRtMsghdrSize = 92;
inline constexpr std::uint8_t kRtmVersion = 5;
inline constexpr std::uint8_t kRtmAdd = 1;
inline constexpr std::uint8_t kRtmDelete = 2;
inline constexpr std::uint32_t kRtfUp = 0x1;
inline constexpr std::uint32_t kRtfGateway = 0x2;
inline constexpr std::uint32_t kRtfStatic = 0x800;
inline constexpr std::uint32_t kRtfIfscope = 0x1000000;
inline constexpr std::uint32_t kRtaDst = 0x1;
inline constexpr std::uint32_t kRtaGateway = 0x2;
inline constexpr std::uint32_t kRtaNetmask = 0x4;
// darwin's address family numbers.
inline constexpr std::uint8_t kAfInet = 2;
inline constexpr std::uint8_t kAfInet6 = 30;
inline constexpr std::uint8_t kAfLink = 18;

// The route message for one prefix of the direct routes, as `routeMsg` fills it: version 5,
// `type` (kRtmAdd or kRtmDelete), flags up and static (plus gateway when `gateway` is not
// empty), interface index 0, `pid`, `seq`, and the destination, gateway and netmask
// addresses. `gateway` is an IPv4 or IPv6 address; an IPv6 link-local one may carry a zone
// ("fe80::1%en0"), which is dropped and replaced by `ifindex` in bytes 2 and 3 of the
// address (the kernel's form). Without a gateway the gateway address is a link-level
// address naming the interface (`ifindex`, `ifname`). Fails with "parse gateway %q: not an
// IP address".
base::Result<std::vector<std::uint8_t>> BuildRouteMsg(std::uint8_t type, std::int32_t seq,
                                                      std::int32_t pid, const split::Prefix& dst,
                                                      const std::string& ifname, unsigned ifindex,
                                                      const std::string& gateway);

// Looks an interface's name up by index; nothing when the index is unknown.
using IndexToNameFunc = std::function<std::optional<std::string>(unsigned index)>;

// `realDefault` over a dump of the routing table (`af` is kAfInet or kAfInet6 of
// default_route.h): the first route message, in table order, that is up, not
// interface-scoped, whose destination is the all-zero IPv4 or IPv6 address, whose netmask
// is absent or all zero, whose interface index has a name and whose interface is no utun
// device. Its gateway as text: dotted IPv4; IPv6 text, a link-local address with the
// kernel's embedded scope (bytes 2 and 3) cleared and "%" and the interface's name added;
// empty for a link-level gateway or none. Messages of another version, shorter than the
// header, or whose addresses run past their end are passed over; a length that runs past
// the dump ends it. Never fails: nothing found is nothing.
std::optional<DefRoute> PickDefault(std::span<const std::uint8_t> dump, int af,
                                    const IndexToNameFunc& indexToName);

}  // namespace mirvak::platform::darwin
