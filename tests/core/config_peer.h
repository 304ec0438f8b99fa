#pragma once

// Test access to the hidden parts of core::Config, and helpers shared by the config tests.

#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "core/config.h"

namespace mirvak::core {

class ConfigPeer {
 public:
  static void SetEndpoints(Config& c, std::vector<endpoint> eps) { c.eps_ = std::move(eps); }
  static const std::vector<endpoint>& Endpoints(const Config& c) { return c.eps_; }
  static void SetSerial(Config& c, std::uint64_t serial) { c.serial_ = serial; }
  static base::Error OpenToken(Config& c, std::string_view token, WallTime now) {
    return c.openToken(token, now);
  }
  static base::Error OpenAccess(Config& c, WallTime now) { return c.openAccess(now); }
};

namespace testing_util {

// "mirvak://" and the unpadded base64url of the given JSON text.
inline std::string URIOf(std::string_view json) {
  return "mirvak://" + base::Base64URLEncode(base::AsBytes(json));
}

// The JSON text inside a URI (which must be well formed).
inline std::string JSONOf(std::string_view uri) {
  auto raw = base::Base64URLDecode(uri.substr(9));
  return raw ? std::string(base::AsText(*raw)) : std::string("<bad base64>");
}

inline WallTime Unix(long long seconds) { return WallTime(std::chrono::seconds(seconds)); }

}  // namespace testing_util
}  // namespace mirvak::core
