// The credentials made by an independent implementation must open to exactly the fields
// or the errors recorded with them.
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json.h"
#include "test_keys.h"
#include "token/issue.h"
#include "token/token.h"

namespace mirvak::token {
namespace {

using base::Result;
using base::json::Value;
using namespace testing;

class VectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = loadJson(std::string(MIRVAK_SHARED_DIR) + "/data/vectors/credentials.json");
    ASSERT_TRUE(v_.is_object());
    operatorPub_ = key(v_["keys"]["operator_pub"].get<std::string>());
  }
  std::string str(const Value& v, const char* k) { return v[k].get<std::string>(); }

  Value v_;
  Key32 operatorPub_{};
};

std::string b64(ByteView b) { return base::Base64URLEncode(b); }

TEST_F(VectorsTest, Tokens) {
  ASSERT_GE(v_["tokens"].size(), 12u);
  for (const Value& c : v_["tokens"]) {
    SCOPED_TRACE(str(c, "name"));
    auto raw = base::Base64URLDecode(str(c, "token"));
    ASSERT_TRUE(raw);
    const Key32 client = key(str(c, "client_private"));
    Result<Token> t = Open(*raw, client, operatorPub_, unix(c["now"].get<std::int64_t>()));
    if (c.contains("error")) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), str(c, "error"));
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    if (c.contains("result_serial")) {
      EXPECT_EQ(t->Serial, c["result_serial"].get<std::uint64_t>());
      continue;
    }
    const Value& want = c["result"];
    EXPECT_EQ(t->Serial, want["serial"].get<std::uint64_t>());
    EXPECT_EQ(t->Expiry.time_since_epoch().count(), want["expiry"].get<std::int64_t>());
    EXPECT_EQ(b64(t->ServerPub), str(want, "server_pub"));
    ASSERT_TRUE(t->LogPub.has_value());
    EXPECT_EQ(b64(*t->LogPub), str(want, "log_pub"));
    EXPECT_TRUE(t->Cert.empty());
    ASSERT_EQ(t->Endpoints.size(), want["endpoints"].size());
    for (std::size_t i = 0; i < t->Endpoints.size(); i++) {
      const Endpoint& e = t->Endpoints[i];
      const Value& w = want["endpoints"][i];
      EXPECT_EQ(e.Addr, str(w, "addr"));
      EXPECT_EQ(e.Transports, str(w, "transports"));
      EXPECT_EQ(e.UDPPort, w["udp_port"].get<std::uint32_t>());
      if (w["reality_pub"].is_null()) {
        EXPECT_FALSE(e.RealityPub.has_value());
      } else {
        ASSERT_TRUE(e.RealityPub.has_value());
        EXPECT_EQ(b64(*e.RealityPub), str(w, "reality_pub"));
      }
      EXPECT_EQ(e.SNIs, w["snis"].get<std::vector<std::string>>());
      EXPECT_EQ(base::HexEncode(e.ShortID), str(w, "short_id"));
    }
  }
}

TEST_F(VectorsTest, AccessKeys) {
  const AccessKeyTable table = {{1, key(str(v_["keys"], "access_key_id_1"))}};
  ASSERT_GE(v_["access_keys"].size(), 6u);
  for (const Value& c : v_["access_keys"]) {
    SCOPED_TRACE(str(c, "name"));
    const WallTime now = unix(c["now"].get<std::int64_t>());
    // The vectors use the default build-setting key, so with the default settings the
    // built-in table opens them too.
    std::vector<const AccessKeyTable*> tables = {&table};
    if (BuiltInAccessKeys() == table) tables.push_back(&BuiltInAccessKeys());
    for (const AccessKeyTable* keys : tables) {
      Result<OpenedAccess> a = OpenAccess(str(c, "text"), operatorPub_, now, *keys);
      if (c.contains("error")) {
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().Message(), str(c, "error"));
        continue;
      }
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ(a->token.Serial, c["result_serial"].get<std::uint64_t>());
      if (c.contains("subscription")) {
        EXPECT_EQ(a->subscription, str(c, "subscription"));
      }
      if (c.contains("secret")) {
        EXPECT_EQ(b64(a->secret), str(c, "secret"));
      }
      EXPECT_GE(a->secret.size(), 16u);
    }
  }
}

TEST_F(VectorsTest, DirectoryCert) {
  for (const Value& c : v_["certs"]) {
    auto raw = base::Base64URLDecode(str(c, "cert"));
    ASSERT_TRUE(raw);
    const std::int64_t expiry = c["expiry"].get<std::int64_t>();
    for (WallTime now : {WallTime{}, unix(expiry - 1)}) {
      Result<DirectoryCert> d = OpenCert(*raw, operatorPub_, now);
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(b64(d->Key), str(c, "directory_pub"));
      EXPECT_EQ(d->Expiry.time_since_epoch().count(), expiry);
    }
    Result<DirectoryCert> late = OpenCert(*raw, operatorPub_, unix(expiry));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "token: directory cert expired");

    // Ed25519 signatures are deterministic, so our issuer must produce the same bytes.
    const Key32 operatorSeed = keyFromHex(str(v_["keys"], "operator_ed25519_seed"));
    Result<Bytes> mine = MakeCert(key(str(c, "directory_pub")), unix(expiry), operatorSeed);
    ASSERT_TRUE(mine);
    EXPECT_EQ(b64(*mine), str(c, "cert"));
  }
}

}  // namespace
}  // namespace mirvak::token
