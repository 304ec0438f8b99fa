// Fuzz target for the darwin route-dump reader: any bytes give a default route or nothing,
// never a read outside the input; a found route names an interface the lookup knew and a
// gateway that is empty or an address text.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/route_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto names = [](unsigned index) -> std::optional<std::string> {
    if (index == 0 || index > 8) return std::nullopt;
    return (index == 8 ? "utun" : "en") + std::to_string(index);
  };
  for (int af : {mirvak::platform::kAfInet, mirvak::platform::kAfInet6}) {
    auto r = mirvak::platform::darwin::PickDefault({data, size}, af, names);
    if (!r) continue;
    if (r->af != af || r->ifname.rfind("en", 0) != 0) std::abort();
    if (!r->gateway.empty()) {
      std::string addr = r->gateway.substr(0, r->gateway.find('%'));
      std::uint8_t buf[16];
      if (::inet_pton(AF_INET, addr.c_str(), buf) != 1 && ::inet_pton(AF_INET6, addr.c_str(), buf) != 1) {
        std::abort();
      }
    }
  }
  return 0;
}
