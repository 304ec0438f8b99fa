#pragma once

// darwin's network control: ifconfig and route commands through the command runner, the
// route dump and the routing socket through DarwinSys. Everything here is portable and
// tested on any system with a recording runner and a DarwinSys of the test's own; only
// DarwinSys's system calls (darwin_sys.cc) are darwin's.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/command.h"
#include "platform/net_backend.h"

namespace mirvak::platform {

// The few system calls of darwin's network control. Thread-safe.
class DarwinSys {
 public:
  virtual ~DarwinSys() = default;
  // The routing table of one family (2 or 30) as the kernel dumps it (sysctl with
  // CTL_NET, PF_ROUTE, 0, family, NET_RT_DUMP, 0): route messages one after another.
  virtual base::Result<std::vector<std::uint8_t>> RouteDump(int family) = 0;
  virtual unsigned IfNameToIndex(const std::string& name) = 0;
  virtual std::optional<std::string> IfIndexToName(unsigned index) = 0;
  virtual int Pid() = 0;
  // A raw routing socket (PF_ROUTE), its writes (one message each; the errno of a refusal,
  // 0 on success) and its close.
  virtual base::Result<int> OpenRouteSocket() = 0;
  virtual int WriteRouteSocket(int sock, std::span<const std::uint8_t> msg) = 0;
  virtual void CloseRouteSocket(int sock) = 0;
  // setsockopt(fd, level, option, &value, 4): 0 or the errno.
  virtual int SetSockOptU32(int fd, int level, int option, std::uint32_t value) = 0;
};

// The real system calls; darwin builds only.
std::shared_ptr<DarwinSys> MakeDarwinSys();

class DarwinNet final : public NetBackend {
 public:
  DarwinNet(std::shared_ptr<CommandRunner> runner, std::shared_ptr<DarwinSys> sys);

  std::optional<DefRoute> RealDefault(int af) override;
  unsigned IfIndex(const std::string& name) override;
  std::optional<std::string> IfName(unsigned index) override;
  // ifconfig NAME inet 10.111.0.2 10.111.0.1 netmask 255.255.255.0 up;
  // ifconfig NAME inet6 fd52:6550:6174::2 prefixlen 64;
  // route -q -n add -inet 0.0.0.0/1 -interface NAME, the same for 128.0.0.0/1, and
  // -inet6 ::/1 and 8000::/1.
  std::vector<std::vector<std::string>> TunnelCommands(const std::string& name) override;
  // route -q -n add -inet|-inet6 default GATEWAY|-interface IF -ifscope IF; an error whose
  // text contains "File exists" is kExists.
  AddOutcome AddScoped(const DefRoute& r, base::Error& err) override;
  // route -q -n delete -inet|-inet6 default -ifscope IF.
  base::Error DelScoped(const DefRoute& r) override;
  // One routing socket for the batch, one message (BuildRouteMsg) per prefix with sequence
  // numbers from 1, replies not read.
  base::Error WriteDirect(bool add, const DefRoute& via, std::span<const split::Prefix> prefixes,
                          std::vector<base::Error>& results) override;
  // IP_BOUND_IF (IPPROTO_IP 0, option 25) and IPV6_BOUND_IF (IPPROTO_IPV6 41, option 125),
  // both tried; either succeeding is success, else the IPv4 option's error.
  base::Error BindToInterface(int fd, unsigned index) override;
  // From "networksetup -listallhardwareports": "wifi" when the interface is the device of
  // the hardware port "Wi-Fi", "ethernet" for any other port, "other" when not listed.
  std::string InterfaceType(const std::string& ifname) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<DarwinSys> sys_;
};

}  // namespace mirvak::platform
