#pragma once

// linux's network control: the TUN interface's addresses and half-space routes through
// iproute2 commands in the command runner (the shape of darwin's sequence); the route dump,
// the scoped default routes and the direct routes through rtnetlink (libmnl), the direct
// routes batched many to a send; protect by SO_BINDTODEVICE; the kind of network from sysfs.
//
// What darwin's details become here:
// - A scoped default route (darwin's "-ifscope") is a default route in the daemon's own
//   routing table kScopedTable with a policy rule "oif IF lookup kScopedTable" at priority
//   kScopedRulePriority, after the main table: sockets bound to IF (the protected ones) that
//   find no way out through IF in the main table use it; nothing else sees it.
// - The daemon's routes carry the routing protocol kRouteProtocol, so that they are told
//   apart from the user's (`ip route show proto 117`) and never taken for the physical
//   default route.
// - Tunnel devices are those of link kind "tun" or "wireguard" and names beginning "utun".

#include <memory>
#include <string>

#include "platform/command.h"
#include "platform/net_backend.h"

namespace mirvak::platform {

inline constexpr unsigned kScopedTable = 7411;
inline constexpr unsigned kScopedRulePriority = 32800;
inline constexpr unsigned char kRouteProtocol = 117;

class LinuxNet final : public NetBackend {
 public:
  // `sysfs` is where sysfs is mounted ("/sys"); tests point it elsewhere.
  explicit LinuxNet(std::shared_ptr<CommandRunner> runner, std::string sysfs = "/sys");

  // The main table's default route of lowest metric that is not dead or link-down, not the
  // daemon's own, and not through a tunnel device or loopback.
  std::optional<DefRoute> RealDefault(int af) override;
  unsigned IfIndex(const std::string& name) override;
  std::optional<std::string> IfName(unsigned index) override;
  // ip -4 address add 10.111.0.2 peer 10.111.0.1/24 dev NAME; ip link set dev NAME up;
  // ip -6 address add fd52:6550:6174::2/64 dev NAME nodad; then
  // ip -4 route add 0.0.0.0/1 dev NAME and 128.0.0.0/1, ip -6 route add ::/1 and 8000::/1.
  // With IPv6 switched off (net.ipv6.conf.all.disable_ipv6 = 1, or no IPv6 at all) the IPv6
  // commands are left out.
  std::vector<std::vector<std::string>> TunnelCommands(const std::string& name) override;
  // The route in kScopedTable (kExists when one is there), then its rule.
  AddOutcome AddScoped(const DefRoute& r, base::Error& err) override;
  base::Error DelScoped(const DefRoute& r) override;
  // Routes in the main table through via's gateway (or straight to its interface), many
  // messages to a send, every one acknowledged and its outcome reported.
  base::Error WriteDirect(bool add, const DefRoute& via, std::span<const split::Prefix> prefixes,
                          std::vector<base::Error>& results) override;
  // SO_BINDTOIFINDEX (SO_BINDTODEVICE on kernels before 5.0).
  base::Error BindToInterface(int fd, unsigned index) override;
  // "wifi" when sysfs shows a wireless device, "ethernet" for an Ethernet-type link,
  // "other" otherwise.
  std::string InterfaceType(const std::string& ifname) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::string sysfs_;
};

}  // namespace mirvak::platform
