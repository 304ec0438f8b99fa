#pragma once

// Helpers for the tests' JSON vector files.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/codec.h"
#include "crypto/key.h"

namespace mirvak::crypto::testing {

inline nlohmann::json loadVectors(const std::string& relPath) {
  std::ifstream in(std::string(MIRVAK_SHARED_DIR) + "/data/" + relPath);
  EXPECT_TRUE(in) << relPath;
  return nlohmann::json::parse(in);
}

inline base::Bytes hex(const std::string& s) {
  base::Result<base::Bytes> b = base::HexDecode(s);
  EXPECT_TRUE(b) << s;
  return b ? *b : base::Bytes{};
}

inline Key key(const std::string& s) {
  const base::Bytes b = hex(s);
  Key k{};
  EXPECT_EQ(b.size(), k.size()) << s;
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

inline base::Bytes bytes(const Key& k) { return base::Bytes(k.begin(), k.end()); }

}  // namespace mirvak::crypto::testing
