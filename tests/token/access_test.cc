// Opening access keys: text forms, header checks, decryption table, subscription rules,
// expiry and the directory-key chain.
#include <gtest/gtest.h>

#include "base/codec.h"
#include "independent.h"
#include "test_keys.h"
#include "token/issue.h"
#include "token/token.h"

namespace mirvak::token {
namespace {

using base::Result;
using namespace testing;

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = defaultKeys();
    base_.Serial = 3;
    base_.Expiry = unix(2000000000);
    base_.ServerPub.fill(0x22);
    Endpoint e;
    e.Addr = "198.51.100.7:443";
    e.Transports = "udp";
    base_.Endpoints = {e};
    dirSeed_.fill(0x77);
    dirPub_ = *Ed25519PublicKey(dirSeed_);
  }
  // An access key text for body fields, sealed under table key 1 and signed by `signer`.
  std::string issue(const Token& t, std::string_view sub, ByteView secret, ByteView signer,
                    std::uint8_t id = 1, const Key32* tableKey = nullptr) {
    Result<std::string> text =
        IssueAccessKey(t, sub, secret, id, tableKey ? *tableKey : keys_.accessKey1, signer);
    EXPECT_TRUE(text) << text.error().Message();
    return text ? *text : std::string();
  }
  std::string issue(std::string_view sub = "sub-1", std::size_t secretLen = 16) {
    return issue(base_, sub, Bytes(secretLen, 0x73), keys_.operatorSeed);
  }
  std::string message(std::string_view text, WallTime now = WallTime{}) {
    Result<OpenedAccess> a = OpenAccess(text, keys_.operatorPub, now);
    return a ? std::string() : a.error().Message();
  }

  DefaultKeys keys_;
  Token base_;
  Key32 dirSeed_{}, dirPub_{};
};

TEST_F(AccessTest, BuiltInKeysAreTheFixtureKeys) {
  // The fixture holds the private halves of the default build settings.
  EXPECT_EQ(BuiltInOperatorKey(), keys_.operatorPub);
  EXPECT_EQ(BuiltInAccessKeys(), (AccessKeyTable{{1, keys_.accessKey1}}));
}

TEST_F(AccessTest, OpensWithBuiltInTable) {
  const std::string text = issue("sub-42", 20);
  Result<OpenedAccess> a = OpenAccess(text, keys_.operatorPub, unix(1800000000));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->subscription, "sub-42");
  EXPECT_EQ(a->secret, Bytes(20, 0x73));
  EXPECT_EQ(a->token.Serial, 3u);
  EXPECT_EQ(a->token.Endpoints.at(0).Addr, "198.51.100.7:443");
}

TEST_F(AccessTest, TextForms) {
  const std::string text = issue();
  const std::string forms[] = {
      "mirvak://sub/" + text,
      "  \t" + text + "==\n",
      " mirvak://sub/" + text + "= ",
      "\xc2\xa0" + text + "\xe3\x80\x80",           // no-break and ideographic spaces
      text.substr(0, 40) + "\n" + text.substr(40),  // the decoder skips line breaks
  };
  for (const std::string& f : forms) EXPECT_EQ(message(f), "") << f;
  const std::string damaged[] = {
      "",
      "mirvak://sub/",
      "mirvak://sub/mirvak://sub/" + text,
      text + "!",
      "=" + text,
      text.substr(0, 125),  // 93 bytes
      "MIRVAK://SUB/" + text,
  };
  for (const std::string& f : damaged) EXPECT_EQ(message(f), kErrDamaged) << f;
  EXPECT_EQ(message(std::string(3868, 'Q')), kErrDamaged);  // 2901 bytes
}

TEST_F(AccessTest, HeaderChecksInOrder) {
  Result<Bytes> raw = base::Base64URLDecode(issue());
  ASSERT_TRUE(raw);
  Bytes b = *raw;
  b[0] = 'B';
  EXPECT_EQ(message(base::Base64URLEncode(b)), "token: access key version 66 is not supported");
  b = *raw;
  b[1] = 2;  // checked before any decryption
  EXPECT_EQ(message(base::Base64URLEncode(b)),
            "token: access key from a newer app; update the app");
  Result<OpenedAccess> a = OpenAccess(base::Base64URLEncode(b), Bytes(31, 0), WallTime{});
  EXPECT_EQ(a.error().Message(), "token: access key from a newer app; update the app");
  a = OpenAccess(base::Base64URLEncode(*raw), Bytes(31, 0), WallTime{});
  EXPECT_EQ(a.error().Message(), "token: operator key must be 32 bytes");

  for (std::size_t i = 2; i < raw->size(); i++) {
    Bytes bad = *raw;
    bad[i] ^= 0x80;
    EXPECT_EQ(message(base::Base64URLEncode(bad)), kErrDamaged) << "byte " << i;
  }
}

TEST_F(AccessTest, TableIsAParameter) {
  Key32 other;
  other.fill(0x99);
  const std::string text = issue(base_, "s", Bytes(16, 1), keys_.operatorSeed, 7, &other);
  // Not in the built-in table.
  EXPECT_EQ(message(text), "token: access key from a newer app; update the app");
  EXPECT_TRUE(OpenAccess(text, keys_.operatorPub, WallTime{}, {{7, other}}));
  // The right identifier with the wrong key.
  Result<OpenedAccess> a = OpenAccess(text, keys_.operatorPub, WallTime{}, {{7, keys_.accessKey1}});
  EXPECT_EQ(a.error().Message(), kErrDamaged);
}

TEST_F(AccessTest, SubscriptionRules) {
  EXPECT_EQ(message(issue("s", 16)), "");
  EXPECT_EQ(message(issue("s", 15)), "token: access key without a subscription");
  EXPECT_EQ(message(issue("", 32)), "token: access key without a subscription");
  // A body with no tags 7 and 8 at all.
  Result<Bytes> sealed = SealAccessKey(EncodeBody(base_), 1, keys_.accessKey1, keys_.operatorSeed);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(message(base::Base64URLEncode(*sealed)), "token: access key without a subscription");
  // The body's own errors come first.
  Token bad = base_;
  bad.Serial = 0;
  EXPECT_EQ(message(issue(bad, "", Bytes(), keys_.operatorSeed)), "token: serial must be above 0");
  // Repeated: the last identifier and secret count.
  Bytes body = EncodeAccessBody(base_, "first", Bytes(3, 1));
  AppendTextField(body, 7, "second");
  AppendField(body, 8, Bytes(17, 2));
  sealed = SealAccessKey(body, 1, keys_.accessKey1, keys_.operatorSeed);
  ASSERT_TRUE(sealed);
  Result<OpenedAccess> a =
      OpenAccess(base::Base64URLEncode(*sealed), keys_.operatorPub, WallTime{});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->subscription, "second");
  EXPECT_EQ(a->secret, Bytes(17, 2));
}

TEST_F(AccessTest, ExpiryAfterSubscription) {
  const std::string text = issue();
  EXPECT_EQ(message(text, unix(1999999999)), "");
  EXPECT_EQ(message(text, unix(2000000000)), kErrExpired);
  EXPECT_EQ(message(issue("s", 15), unix(2000000000)), "token: access key without a subscription");
}

TEST_F(AccessTest, Signatures) {
  // Signed by a key the operator never certified.
  EXPECT_EQ(message(issue(base_, "s", Bytes(16, 1), dirSeed_)), "token: bad signature");

  // A directory key with an expired cert still signs access keys, at any now.
  Token withCert = base_;
  withCert.Cert = *MakeCert(dirPub_, unix(1700000000), keys_.operatorSeed);
  const std::string dirSigned = issue(withCert, "s", Bytes(16, 1), dirSeed_);
  EXPECT_EQ(message(dirSigned, unix(1800000000)), "");
  EXPECT_EQ(message(dirSigned, WallTime{}), "");
  // But the cert must still be the operator's.
  withCert.Cert = *MakeCert(dirPub_, unix(1900000000), dirSeed_);
  EXPECT_EQ(message(issue(withCert, "s", Bytes(16, 1), dirSeed_)),
            "token: directory cert not signed by the operator");

  // A token's signed text does not pass as an access key's (domain separation).
  const Bytes body = EncodeAccessBody(base_, "s", Bytes(16, 1));
  const Bytes wrongLabel = ed25519Sign(keys_.operatorSeed, cat({text(kTokenLabel), body}));
  const Bytes nonce(12, 5);
  const Bytes raw = sealAccessPlain(cat({body, wrongLabel}), 1, keys_.accessKey1, nonce);
  EXPECT_EQ(message(base::Base64URLEncode(raw)), "token: bad signature");
  const Bytes rightLabel = ed25519Sign(keys_.operatorSeed, cat({text(kAccessLabel), body}));
  EXPECT_EQ(message(base::Base64URLEncode(
                sealAccessPlain(cat({body, rightLabel}), 1, keys_.accessKey1, nonce))),
            "");
  // A plaintext shorter than a signature.
  EXPECT_EQ(
      message(base::Base64URLEncode(sealAccessPlain(Bytes(63, 0), 1, keys_.accessKey1, nonce))),
      kErrDamaged);
}

}  // namespace
}  // namespace mirvak::token
