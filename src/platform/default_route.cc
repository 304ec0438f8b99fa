#include "platform/default_route.h"

#include "platform/net_backend.h"

namespace mirvak::platform {

std::optional<DefRoute> RealDefault(int af) { return SystemNet().RealDefault(af); }

base::Result<unsigned> DefaultIface() { return DefaultIface(SystemNet()); }

base::Result<unsigned> DefaultIface(NetBackend& net) {
  for (int af : {kAfInet, kAfInet6}) {
    auto r = net.RealDefault(af);
    if (!r) continue;
    if (unsigned idx = net.IfIndex(r->ifname)) return idx;
  }
  return base::Error::New("no default route");
}

base::Error Protect(int fd) { return Protect(SystemNet(), fd); }

base::Error Protect(NetBackend& net, int fd) {
  auto idx = DefaultIface(net);
  if (!idx) return idx.error();
  return net.BindToInterface(fd, *idx);
}

}  // namespace mirvak::platform
