#pragma once

// Keys and helpers shared by the token tests: the default build-setting keys with their
// private halves (tests/fixtures/keys.json) and the independent credential vectors.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/codec.h"
#include "base/json.h"
#include "token/token.h"

namespace mirvak::token::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline base::json::Value loadJson(const std::string& path) {
  auto v = base::json::Parse(readFile(path));
  if (!v) ADD_FAILURE() << path << ": " << v.error().Message();
  return v ? *v : base::json::Value();
}

inline Bytes hexBytes(std::string_view hex) {
  auto b = base::HexDecode(hex);
  if (!b) ADD_FAILURE() << "bad hex in test: " << hex;
  return b ? *b : Bytes();
}

inline Key32 key(std::string_view text) {
  auto k = DecodeKeyText(text);
  if (!k) ADD_FAILURE() << "bad key text in test: " << text;
  return k ? *k : Key32{};
}

inline Key32 keyFromHex(std::string_view hex) {
  Bytes b = hexBytes(hex);
  Key32 k{};
  if (b.size() == 32) {
    std::copy(b.begin(), b.end(), k.begin());
  } else {
    ADD_FAILURE() << "not a 32-byte hex key: " << hex;
  }
  return k;
}

// The default keys that the build settings carry, with their private halves.
struct DefaultKeys {
  Key32 operatorSeed{};
  Key32 operatorPub{};
  Key32 accessKey1{};
};

inline DefaultKeys defaultKeys() {
  base::json::Value j = loadJson(std::string(MIRVAK_SOURCE_DIR) + "/tests/fixtures/keys.json");
  DefaultKeys k;
  k.operatorSeed = keyFromHex(j["operator_ed25519_seed"].get<std::string>());
  k.operatorPub = key(j["operator_pub"].get<std::string>());
  k.accessKey1 = key(j["access_keys"]["1"].get<std::string>());
  return k;
}

inline WallTime unix(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

}  // namespace mirvak::token::testing
