// ParseConfig on arbitrary text. Inputs that do not start with the scheme are wrapped into
// a URI ("mirvak://" and their base64url), so the fuzzer reaches the JSON and credential
// code as well as the URI handling. A parsed config must survive its own URI: reading the
// URI back gives the same URI again, and the dial list of its transports builds. The input
// is also tried as a transports text on a fixed config: the list then either fails with a
// message or holds one to four dialers with known labels. A parsed config's own credential
// is used as the app uses it (registration request, token import, at a fixed wall clock).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "core/config.h"
#include "virtual_clock.h"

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

// What a parsed config does with its own credential, at a fixed wall-clock time: its access
// key gives a registration request exactly when it has one, and its own token imports again
// while it has not expired, to a config with the same serial and URI.
void checkCredential(const mirvak::core::Config& c) {
  constexpr std::int64_t kNow = 1800000000;
  auto reg = c.RegisterRequest();
  if (c.Access.empty()) {
    if (reg || reg.error().Message().empty()) std::abort();
  } else if (reg) {
    const std::size_t colon = reg->rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == reg->size()) std::abort();
  } else if (reg.error().Message().empty()) {
    std::abort();
  }
  if (c.NeedsRegister() && !reg) std::abort();  // parsing opened that access key already
  if (c.Token.empty()) return;
  mirvak::base::Result<mirvak::core::Config> imported = [&] {
    mirvak::fuzz::FixedWallClock at(kNow);
    return c.ImportToken(c.Token);
  }();
  const auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>(c.Expiry().time_since_epoch()).count();
  if (!imported) {
    if (imported.error().Message().empty()) std::abort();
    if (c.V == 2 && expiry > kNow) std::abort();  // its own live token must import again
    return;
  }
  if (imported->Serial() != c.Serial() || imported->V != 2 || imported->Token != c.Token) {
    std::abort();
  }
  auto back = mirvak::core::ParseConfig(imported->URI());
  if (!back || back->URI() != imported->URI()) std::abort();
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
  checkCredential(*c);
  return 0;
}
