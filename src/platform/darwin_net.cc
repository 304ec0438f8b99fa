#include "platform/darwin_net.h"

#include "platform/route_msg.h"

namespace mirvak::platform {

namespace {

const char* familyFlag(int af) { return af == kAfInet ? "-inet" : "-inet6"; }

}  // namespace

DarwinNet::DarwinNet(std::shared_ptr<CommandRunner> runner, std::shared_ptr<DarwinSys> sys)
    : runner_(std::move(runner)), sys_(std::move(sys)) {}

std::optional<DefRoute> DarwinNet::RealDefault(int af) {
  auto dump = sys_->RouteDump(af == kAfInet ? darwin::kAfInet : darwin::kAfInet6);
  if (!dump) return std::nullopt;
  return darwin::PickDefault(*dump, af, [this](unsigned i) { return sys_->IfIndexToName(i); });
}

unsigned DarwinNet::IfIndex(const std::string& name) { return sys_->IfNameToIndex(name); }

std::optional<std::string> DarwinNet::IfName(unsigned index) { return sys_->IfIndexToName(index); }

std::vector<std::vector<std::string>> DarwinNet::TunnelCommands(const std::string& name) {
  return {
      {"ifconfig", name, "inet", "10.111.0.2", "10.111.0.1", "netmask", "255.255.255.0", "up"},
      {"ifconfig", name, "inet6", "fd52:6550:6174::2", "prefixlen", "64"},
      {"route", "-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", name},
      {"route", "-q", "-n", "add", "-inet", "128.0.0.0/1", "-interface", name},
      {"route", "-q", "-n", "add", "-inet6", "::/1", "-interface", name},
      {"route", "-q", "-n", "add", "-inet6", "8000::/1", "-interface", name},
  };
}

AddOutcome DarwinNet::AddScoped(const DefRoute& r, base::Error& err) {
  std::vector<std::string> args = {"route", "-q", "-n", "add", familyFlag(r.af), "default"};
  if (!r.gateway.empty()) {
    args.push_back(r.gateway);
  } else {
    args.insert(args.end(), {"-interface", r.ifname});
  }
  args.insert(args.end(), {"-ifscope", r.ifname});
  err = Run(*runner_, args);
  if (!err) return AddOutcome::kCreated;
  if (err.Message().find("File exists") != std::string::npos) {
    err = {};
    return AddOutcome::kExists;
  }
  return AddOutcome::kFailed;
}

base::Error DarwinNet::DelScoped(const DefRoute& r) {
  return Run(*runner_,
             {"route", "-q", "-n", "delete", familyFlag(r.af), "default", "-ifscope", r.ifname});
}

base::Error DarwinNet::WriteDirect(bool add, const DefRoute& via,
                                   std::span<const split::Prefix> prefixes,
                                   std::vector<base::Error>& results) {
  results.assign(prefixes.size(), base::Error{});
  auto sock = sys_->OpenRouteSocket();
  if (!sock) return sock.error();
  unsigned ifindex = sys_->IfNameToIndex(via.ifname);
  int pid = sys_->Pid();
  for (std::size_t i = 0; i < prefixes.size(); i++) {
    // An unknown interface fails every message of the batch alike.
    if (ifindex == 0) {
      results[i] = base::Error::New("route ip+net: no such network interface");
      continue;
    }
    auto msg = darwin::BuildRouteMsg(add ? darwin::kRtmAdd : darwin::kRtmDelete,
                                     static_cast<std::int32_t>(i + 1), pid, prefixes[i],
                                     via.ifname, ifindex, via.gateway);
    if (!msg) {
      results[i] = msg.error();
      continue;
    }
    if (int e = sys_->WriteRouteSocket(*sock, *msg)) results[i] = ErrnoError(e);
  }
  sys_->CloseRouteSocket(*sock);
  return {};
}

base::Error DarwinNet::BindToInterface(int fd, unsigned index) {
  int e4 = sys_->SetSockOptU32(fd, 0, 25, index);     // IPPROTO_IP, IP_BOUND_IF
  int e6 = sys_->SetSockOptU32(fd, 41, 125, index);   // IPPROTO_IPV6, IPV6_BOUND_IF
  if (e4 == 0 || e6 == 0) return {};
  return base::Error::New("bind to interface " + std::to_string(index) + ": " +
                          ErrnoError(e4).Message());
}

std::string DarwinNet::InterfaceType(const std::string& ifname) {
  auto out = Output(*runner_, {"networksetup", "-listallhardwareports"});
  if (!out) return "other";
  std::string port;
  std::size_t start = 0;
  const std::string& text = *out;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Hardware Port: ", 0) == 0) {
      port = line.substr(15);
    } else if (line == "Device: " + ifname) {
      return port == "Wi-Fi" ? "wifi" : "ethernet";
    }
  }
  return "other";
}

}  // namespace mirvak::platform
