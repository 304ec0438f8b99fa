// ParseConfig on arbitrary text. Inputs that do not start with the scheme are wrapped into
// a URI ("mirvak://" and their base64url), so the fuzzer reaches the JSON and credential
// code as well as the URI handling. A parsed config must survive its own URI: reading the
// URI back gives the same URI again, and the dial list of its transports builds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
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
