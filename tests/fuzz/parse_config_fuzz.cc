// ParseConfig on arbitrary text. Inputs that do not start with the scheme are wrapped into
// a URI ("mirvak://" and their base64url), so the fuzzer reaches the JSON and credential
// code as well as the URI handling. A parsed config must survive its own URI: reading the
// URI back gives the same URI again, and the dial list of its transports builds. The input
// is also tried as a transports text on a fixed config: the list then either fails with a
// message or holds one to four dialers with known labels.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "core/config.h"

namespace {

const mirvak::core::Config& fixedConfig() {
  static const mirvak::core::Config c = [] {
    mirvak::core::Config v;
    v.V = 1;
    v.Server = "203.0.113.5:443,[2001:db8::1]:443";
    v.ServerPub = "yG9c-YxcRyAaVko5UY4qv2LCH9H1XwLo8LEpT6lXdWU";
    v.Key = "rvECZ59dJa-srdh9GQhZU-HJrWT9rls-IblUgY5KOK8";
    v.Transports = "udp,tcp,reality";
    v.RealityPub = v.ServerPub;
    v.SNI = "www.example.com";
    v.UDPPort = 8443;
    return v;
  }();
  return c;
}

void checkDials(std::string_view transports) {
  auto list = fixedConfig().dials(transports);
  if (!list) {
    if (list.error().Message().empty()) std::abort();
    return;
  }
  if (list->empty() || list->size() > 4) std::abort();
  for (const auto& d : *list) {
    if (!d.Dialer) std::abort();
    if (d.Label != "udp" && d.Label != "tcp" && d.Label != "reality" && d.Label != "udp6" &&
        d.Label != "tcp6" && d.Label != "reality6") {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkDials(in);
  std::string text(in);
  if (!in.starts_with("mirvak://")) {
    text = "mirvak://" + mirvak::base::Base64URLEncode(mirvak::base::AsBytes(in));
  }
  auto c = mirvak::core::ParseConfig(text);
  if (!c) {
    if (c.error().Message().empty()) std::abort();  // every failure says what went wrong
    return 0;
  }
  const std::string uri = c->URI();
  auto again = mirvak::core::ParseConfig(uri);
  if (!again || again->URI() != uri || again->Server != c->Server ||
      again->Transports != c->Transports || again->Serial() != c->Serial()) {
    std::abort();
  }
  if (!c->dials(c->Transports)) std::abort();
  (void)c->NeedsRegister();
  (void)c->RegisterRequest();
  (void)c->ImportToken(c->Token);
  return 0;
}
