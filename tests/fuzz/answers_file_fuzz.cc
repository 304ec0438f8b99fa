// The operator's answers file on arbitrary text. A file that parses answers every request
// name: an outcome is either a reset with a code (0 means none) or bytes to send, never both,
// and the refusal codes are the operator's (0, or 5 to 9).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = mirvak::server::ParseAnswers(text);
  if (!a) {
    if (a.error().Message().empty()) std::abort();  // a refused file says why
    return 0;
  }
  for (std::uint64_t code : {a->registerCode, a->emergencyCode}) {
    if (code != 0 && (code < 5 || code > 9)) std::abort();
  }
  for (std::string_view name : {"account", "place", "referrals", "claim", "emergency", "version",
                                "register", "logs", "", "unknown"}) {
    for (std::string_view body : {std::string_view(), text.substr(0, 64)}) {
      const auto out = mirvak::server::Answer(*a, name, body);
      if (out.reset && !out.answer.empty()) std::abort();
    }
  }
  return 0;
}
