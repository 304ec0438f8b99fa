// The issuing side against byte layouts written out by hand from the formats, and against
// the independent vectors.
#include "token/issue.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "independent.h"
#include "test_keys.h"

namespace mirvak::token {
namespace {

using base::Result;
using namespace testing;

std::string rep(std::string_view hexByte, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += hexByte;
  return s;
}
Key32 filled(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// The two endpoints complement each other: the first sets transports and a UDP port, the second a
// Reality key, two SNIs and a short ID. Each also leaves out what the other sets, so the expected
// bytes show that unset fields are omitted. Changing a value here means changing kSampleBodyHex
// too.
Token sampleToken() {
  Token t;
  t.Serial = 7;
  t.Expiry = unix(2000000000);
  t.ServerPub = filled(0x22);
  t.LogPub = filled(0x33);
  Endpoint a;
  a.Addr = "203.0.113.5:443";
  a.Transports = "udp,tcp";
  a.UDPPort = 8443;
  Endpoint b;
  b.Addr = "h:1";
  b.RealityPub = filled(0x44);
  b.SNIs = {"a.example", "b"};
  b.ShortID = {0x01, 0x23};
  t.Endpoints = {a, b};
  return t;
}

// serial 7; expiry 2000000000 (varint 80 a8 d6 b9 07); server key; log key; two endpoints.
// clang-format off
const std::string kSampleBodyHex =
    "010107"
    "020580a8d6b907"
    "0320" + rep("22", 32) +
    "0420" + rep("33", 32) +
    "051e"
      "010f3230332e302e3131332e353a343433"  // "203.0.113.5:443"
      "02077564702c746370"                  // "udp,tcp"
      "0302fb41"                            // 8443
    "0539"
      "0103683a31"                          // "h:1"
      "0420" + rep("44", 32) +
      "0509612e6578616d706c65"              // "a.example"
      "050162"                              // "b"
      "06020123";
// clang-format on

TEST(EncodeTest, BodyFieldsByHand) {
  // Lengths cover whole nested fields. The second endpoint's 0x39 is 57 = 5 (address) + 34
  // (Reality key) + 11 and 3 (the SNIs) + 4 (short ID), counting two bytes of tag and length for
  // each.
  EXPECT_EQ(base::HexEncode(EncodeBody(sampleToken())), kSampleBodyHex);

  // Dropping the log key must remove tag 4 entirely, not write it empty. The blank endpoint then
  // shrinks to its address field, five bytes, and the cert follows the endpoints as tag 6.
  Token withCert = sampleToken();
  withCert.LogPub.reset();
  withCert.Endpoints.resize(1);
  withCert.Endpoints[0] = Endpoint{};
  withCert.Endpoints[0].Addr = "x:2";
  withCert.Cert = {0xaa, 0xbb};
  EXPECT_EQ(base::HexEncode(EncodeBody(withCert)),
            "010107020580a8d6b9070320" + rep("22", 32) + "05050103783a32" + "0602aabb");

  // An access body is the token body with two more fields at the end: subscription as tag 7 and
  // secret as tag 8. The 16-byte secret gives the length byte 0x10.
  EXPECT_EQ(base::HexEncode(EncodeAccessBody(withCert, "sub-1", Bytes(16, 0x73))),
            "010107020580a8d6b9070320" + rep("22", 32) + "05050103783a32" + "0602aabb" +
                "07057375622d31" + "0810" + rep("73", 16));

  // Cert fields number their tags separately from the body: 1 is the directory key and 2 the
  // expiry.
  EXPECT_EQ(base::HexEncode(EncodeCertFields(filled(0x55), 1900000000)),
            "0120" + rep("55", 32) + "020580e6fe8907");
}

TEST(EncodeTest, FieldPrimitives) {
  Bytes out;
  // 2^40 takes six varint bytes: five groups of zero bits, then 0x20 shifted by 35.
  AppendNumberField(out, 2, kMaxExpiry);
  AppendField(out, 9, Bytes(200, 0x01));  // a length of two varint bytes
  // An empty value is still written as a tag and a zero length, so leaving out unset fields is up
  // to the body encoder, not to these primitives.
  AppendTextField(out, 1, "");
  EXPECT_EQ(base::HexEncode(out),
            "0206808080808020"
            "09c801" +
                rep("01", 200) + "0100");
}

// RFC 7748 section 6.1: Alice's key as the one-time key, Bob's as the client's.
const char* kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// Feeding this known secret straight to hkdf keeps x25519Shared out of the layout check, so a
// mistake in that helper cannot hide one in the library.
const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(SealTest, TokenLayout) {
  const DefaultKeys k = defaultKeys();
  const Bytes body = hexBytes(kSampleBodyHex);
  // The fourth argument fixes the one-time private key, which makes the whole token predictable.
  // Without it each call picks a new one.
  Result<Bytes> tok = SealToken(body, hexBytes(kBobPub), k.operatorSeed, hexBytes(kAlicePriv));
  ASSERT_TRUE(tok) << tok.error().Message();
  // Version byte, one-time public key, body, signature and tag: for the 169-byte sample body that
  // is 282 bytes.
  ASSERT_EQ(tok->size(), 1 + 32 + body.size() + 64 + 16);
  EXPECT_EQ((*tok)[0], 1);
  EXPECT_EQ(base::HexEncode(ByteView(*tok).subspan(1, 32)), kAlicePub);

  // Key: HKDF-SHA256(shared secret, salt = one-time key || client key, "mirvak token key").
  const Bytes aeadKey =
      hkdf(hexBytes(kShared), cat({hexBytes(kAlicePub), hexBytes(kBobPub)}), "mirvak token key");
  Bytes plain;
  const std::uint8_t zero[12] = {};
  const std::uint8_t aad[1] = {1};
  ASSERT_TRUE(chacha(false, aeadKey, zero, aad, ByteView(*tok).subspan(33), plain));
  ASSERT_EQ(plain.size(), body.size() + 64);
  EXPECT_EQ(Bytes(plain.begin(), plain.end() - 64), body);
  const Bytes sig(plain.end() - 64, plain.end());
  EXPECT_TRUE(ed25519Verify(k.operatorPub, cat({text(kTokenLabel), hexBytes(kBobPub), body}), sig));
  // Ed25519 is deterministic: the signature is the one over exactly that text.
  EXPECT_EQ(sig, ed25519Sign(k.operatorSeed, cat({text(kTokenLabel), hexBytes(kBobPub), body})));

  // The round trip starts from the client's private key, so the library must reach the same AEAD
  // key from the other side of the agreement.
  Result<Token> opened = Open(*tok, hexBytes(kBobPriv), k.operatorPub, WallTime{});
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(EncodeBody(*opened), body);
}

TEST(SealTest, AccessKeyLayout) {
  const DefaultKeys k = defaultKeys();
  const Bytes body = EncodeAccessBody(sampleToken(), "sub-9", Bytes(20, 0x5a));
  const Bytes nonce = hexBytes("000102030405060708090a0b");
  Result<Bytes> raw = SealAccessKey(body, 1, k.accessKey1, k.operatorSeed, nonce);
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_EQ(raw->size(), 2 + 12 + body.size() + 64 + 16);
  // 0x41 is the letter A, 01 the key id, and the rest is the nonce passed in.
  EXPECT_EQ(base::HexEncode(ByteView(*raw).first(14)), "4101000102030405060708090a0b");
  const Bytes plain = openAccessPlain(*raw, k.accessKey1);
  ASSERT_EQ(plain.size(), body.size() + 64);
  EXPECT_EQ(Bytes(plain.begin(), plain.end() - 64), body);
  // Unlike a token, the signed text holds no client key: just the label and the body, including
  // the subscription and secret.
  EXPECT_TRUE(
      ed25519Verify(k.operatorPub, cat({text(kAccessLabel), body}), ByteView(plain).last(64)));

  Result<OpenedAccess> a =
      OpenAccess(base::Base64URLEncode(*raw), k.operatorPub, WallTime{}, {{1, k.accessKey1}});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->subscription, "sub-9");
  EXPECT_EQ(a->secret, Bytes(20, 0x5a));
  // Re-encoding only the token part gives the plain body again, so tags 7 and 8 must have gone to
  // the separate subscription and secret.
  EXPECT_EQ(EncodeBody(a->token), EncodeBody(sampleToken()));
}

TEST(SealTest, CertLayout) {
  const DefaultKeys k = defaultKeys();
  Result<Bytes> cert = MakeCert(filled(0x55), unix(1900000000), k.operatorSeed);
  ASSERT_TRUE(cert);
  const Bytes fields = EncodeCertFields(filled(0x55), 1900000000);
  // A cert is not encrypted: 41 bytes of fields followed by a 64-byte signature, 105 in all.
  ASSERT_EQ(cert->size(), fields.size() + 64);
  EXPECT_EQ(Bytes(cert->begin(), cert->end() - 64), fields);
  EXPECT_TRUE(
      ed25519Verify(k.operatorPub, cat({text(kCertLabel), fields}), ByteView(*cert).last(64)));
}

// The vectors' access keys carry their nonce; sealing their body again with it must give
// the same bytes, and their token bodies must read back as our encoder writes them.
TEST(SealTest, ReproducesIndependentCredentials) {
  const base::json::Value v =
      loadJson(std::string(MIRVAK_SHARED_DIR) + "/data/vectors/credentials.json");
  const auto& keys = v["keys"];
  const Key32 opSeed = keyFromHex(keys["operator_ed25519_seed"].get<std::string>());
  const Key32 opPub = key(keys["operator_pub"].get<std::string>());
  const Key32 dirSeed = keyFromHex(keys["directory_ed25519_seed"].get<std::string>());
  const Key32 tableKey = key(keys["access_key_id_1"].get<std::string>());
  int reproduced = 0;
  for (const auto& c : v["access_keys"]) {
    if (c.contains("error")) continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    std::string textForm = c["text"].get<std::string>();
    // The library gets the text as it stands, with any spaces, prefix or padding; the lines below
    // strip the same things by hand to reach the raw bytes.
    Result<OpenedAccess> a = OpenAccess(textForm, opPub, WallTime{}, {{1, tableKey}});
    ASSERT_TRUE(a);
    const std::size_t start = textForm.find_first_not_of(' ');
    textForm = textForm.substr(start);
    // The prefix is 13 characters long, hence the substr offset.
    if (textForm.rfind("mirvak://sub/", 0) == 0) textForm = textForm.substr(13);
    // If neither character occurs, find_first_of returns npos and substr keeps the whole text.
    textForm = textForm.substr(0, textForm.find_first_of("= "));
    Result<Bytes> raw = base::Base64URLDecode(textForm);
    ASSERT_TRUE(raw);
    const Bytes plain = openAccessPlain(*raw, tableKey);
    ASSERT_GT(plain.size(), 64u);
    const Bytes body(plain.begin(), plain.end() - 64);
    EXPECT_EQ(EncodeAccessBody(a->token, a->subscription, a->secret), body);
    // A body that carries a cert is signed by the directory key, otherwise by the operator. The
    // wrong choice would change the signature, and the byte comparison below would fail.
    const ByteView signer = a->token.Cert.empty() ? ByteView(opSeed) : ByteView(dirSeed);
    // Reusing the nonce from bytes 2 to 13 removes the only random input; Ed25519 is
    // deterministic, so the output can be compared whole.
    Result<Bytes> again = SealAccessKey(body, 1, tableKey, signer, ByteView(*raw).subspan(2, 12));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *raw);
    reproduced++;
  }
  // Guards against the loop passing with nothing tested, for instance if the entries were all
  // skipped as error cases.
  EXPECT_GE(reproduced, 3);

  // The valid token: its decrypted body is what our encoder writes for its fields.
  const auto& t = v["tokens"][0];
  // The token is picked by position, so this stops the test if the vectors are reordered.
  ASSERT_EQ(t["name"].get<std::string>(), "valid");
  Result<Bytes> raw = base::Base64URLDecode(t["token"].get<std::string>());
  ASSERT_TRUE(raw);
  const Key32 client = key(t["client_private"].get<std::string>());
  const Bytes plain = openTokenPlain(*raw, client);
  ASSERT_GT(plain.size(), 64u);
  Result<Token> opened = Open(*raw, client, opPub, WallTime{});
  ASSERT_TRUE(opened);
  EXPECT_EQ(EncodeBody(*opened), Bytes(plain.begin(), plain.end() - 64));
}

TEST(SealTest, RefusesBadInputs) {
  const DefaultKeys k = defaultKeys();
  const Bytes body = EncodeBody(sampleToken());
  const Key32 client = filled(9);
  struct Case {
    Result<Bytes> got;
    std::string want;
  };
  // The calls run while the array is built, and the loop only compares messages. In the size case,
  // 2900 body bytes plus 113 of overhead give the reported 3013, so the limit applies to the
  // finished token, not the body.
  const Case cases[] = {
      {SealToken(body, Bytes(31, 1), k.operatorSeed), "token: client key must be 32 bytes, got 31"},
      {SealToken(body, client, Bytes(64, 1)), "token: signing key must be 32 bytes, got 64"},
      {SealToken(body, client, k.operatorSeed, Bytes(5, 1)),
       "token: one-time key must be 32 bytes, got 5"},
      {SealToken(body, Bytes(32, 0), k.operatorSeed),
       "token: key agreement with the client key failed"},
      {SealToken(Bytes(2900, 0), client, k.operatorSeed),
       "token: body too large (3013 bytes, at most 2900)"},
      {SealAccessKey(body, 1, Bytes(16, 1), k.operatorSeed),
       "token: access key must be 32 bytes, got 16"},
      {SealAccessKey(body, 1, k.accessKey1, k.operatorSeed, Bytes(8, 0)),
       "token: nonce must be 12 bytes, got 8"},
      {MakeCert(Bytes(31, 1), unix(1), k.operatorSeed),
       "token: directory key must be 32 bytes, got 31"},
  };
  for (const Case& c : cases) {
    // Must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

TEST(SealTest, FreshRandomnessPerCredential) {
  const DefaultKeys k = defaultKeys();
  Result<Key32> clientPub = X25519PublicKey(filled(7));
  ASSERT_TRUE(clientPub);
  Result<Bytes> a = IssueToken(sampleToken(), *clientPub, k.operatorSeed);
  Result<Bytes> b = IssueToken(sampleToken(), *clientPub, k.operatorSeed);
  ASSERT_TRUE(a && b);
  // Compares just the one-time public keys. A repeated one would repeat the AEAD key for this
  // client, and the nonce is constant.
  EXPECT_NE(Bytes(a->begin() + 1, a->begin() + 33), Bytes(b->begin() + 1, b->begin() + 33));
  Result<std::string> x =
      IssueAccessKey(sampleToken(), "s", Bytes(16, 1), 1, k.accessKey1, k.operatorSeed);
  Result<std::string> y =
      IssueAccessKey(sampleToken(), "s", Bytes(16, 1), 1, k.accessKey1, k.operatorSeed);
  ASSERT_TRUE(x && y);
  // All inputs are equal and the signature is deterministic, so a difference can only come from
  // the nonce.
  EXPECT_NE(*x, *y);
  Result<Key32> opPub = Ed25519PublicKey(k.operatorSeed);
  ASSERT_TRUE(opPub);
  EXPECT_EQ(*opPub, k.operatorPub);
}

}  // namespace
}  // namespace mirvak::token
