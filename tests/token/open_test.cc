// Opening tokens, access keys and directory certs: every rule of the body, the layouts'
// failures (tampered, truncated, foreign, expired) and the directory-key chain.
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

// Field builders for hand-made bodies.
Bytes F(std::uint8_t tag, ByteView value) {
  Bytes out;
  AppendField(out, tag, value);
  return out;
}
Bytes F(std::uint8_t tag, std::string_view value) { return F(tag, base::AsBytes(value)); }
// The value is a varint in a length-prefixed field: N(1, 1) gives 01 01 01, and N(2, 2000000000)
// takes seven bytes.
Bytes N(std::uint8_t tag, std::uint64_t n) {
  Bytes out;
  AppendNumberField(out, tag, n);
  return out;
}
// Joins encoded fields without checking them. It builds whole bodies as well as the nested value
// of an endpoint field.
Bytes seq(std::initializer_list<Bytes> fields) {
  Bytes out;
  for (const Bytes& f : fields) out.insert(out.end(), f.begin(), f.end());
  return out;
}
// Writes bytes as given, for input that AppendField cannot produce, such as a length larger than
// what follows.
Bytes raw(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

const Bytes kServer = F(3, Bytes(32, 0x22));
const Bytes kExpiry = N(2, 2000000000);
// The endpoint is a field inside a field: 05 05 holds 01 03 and the three characters of the
// address.
const Bytes kEndpoint = F(5, F(1, "a:1"));

// A valid body with the given extra fields inserted before the endpoint.
Bytes valid(std::initializer_list<Bytes> extra = {}) {
  // Extras go between the server key and the endpoint, so a case can add a repeated or faulty
  // field while the required ones stay present. With no extras the body is 51 bytes and its token
  // 164.
  Bytes out = seq({N(1, 1), kExpiry, kServer});
  for (const Bytes& f : extra) out.insert(out.end(), f.begin(), f.end());
  out.insert(out.end(), kEndpoint.begin(), kEndpoint.end());
  return out;
}

// Gives each test an operator, a client, a second client for misdirected tokens, and a directory
// key pair. The seal helpers encrypt to clientPub_ and open uses clientPriv_, so a failure comes
// from the body, the signer or the bytes a test changed.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = defaultKeys();
    clientPriv_.fill(0x41);
    otherPriv_.fill(0x42);
    clientPub_ = *X25519PublicKey(clientPriv_);
    dirSeed_.fill(0x77);
    dirPub_ = *Ed25519PublicKey(dirSeed_);
  }
  // SealToken signs and encrypts the body bytes without parsing them, so malformed bodies reach
  // Open with a correct signature. The signer is a parameter because tokens with a cert must be
  // signed by the directory key.
  Bytes seal(ByteView body, ByteView signer) {
    Result<Bytes> t = SealToken(body, clientPub_, signer);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Bytes();
  }
  Bytes seal(ByteView body) { return seal(body, keys_.operatorSeed); }
  Result<Token> open(ByteView tok, WallTime now = WallTime{}) {
    return Open(tok, clientPriv_, keys_.operatorPub, now);
  }
  // An operator-signed cert for the fixture's directory key, so tokens signed with dirSeed_ can be
  // accepted.
  Bytes cert(std::int64_t expiry) { return *MakeCert(dirPub_, unix(expiry), keys_.operatorSeed); }
  // Success maps to an empty string, so one comparison covers both outcomes and a wrong error
  // shows its text.
  static std::string message(const Result<Token>& r) { return r ? "" : r.error().Message(); }

  DefaultKeys keys_;
  Key32 clientPriv_{}, otherPriv_{}, clientPub_{}, dirSeed_{}, dirPub_{};
};

// Each body is sealed and signed correctly, so only the body rules decide.
TEST_F(OpenTest, BodyRules) {
  struct Case {
    const char* name;
    Bytes body;
    std::string err;  // empty: opens
  };
  // Eleven bytes, one more than a 64-bit varint can need. It is refused for its length, although
  // the value it spells is zero.
  const Bytes longVarint = raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  // Several cases hold two faults to pin which is reported. Errors from walking the fields come
  // first, in the order met; then an expiry over the limit, a zero serial and a missing expiry.
  // Within an endpoint the order is address, Reality key, short ID, UDP port. An expiry or serial
  // of 0 reads the same as a missing one, but a key field that is present and empty is an error,
  // unlike an absent one.
  const Case cases[] = {
      {"valid", valid(), ""},
      {"empty body", {}, "token: serial must be above 0"},
      {"serial 0", seq({N(1, 0), kExpiry, kServer, kEndpoint}), "token: serial must be above 0"},
      {"no expiry", seq({N(1, 1), kServer, kEndpoint}), "token: no expiry"},
      {"expiry 0", seq({N(1, 1), N(2, 0), kServer, kEndpoint}), "token: no expiry"},
      {"expiry 2^40 + 1", seq({N(1, 1), N(2, kMaxExpiry + 1), kServer, kEndpoint}),
       "token: bad expiry"},
      {"expiry 2^40", seq({N(1, 1), N(2, kMaxExpiry), kServer, kEndpoint}), ""},
      {"bad expiry before serial", seq({N(1, 0), N(2, kMaxExpiry + 1)}), "token: bad expiry"},
      {"serial before expiry", seq({N(1, 0), kServer, kEndpoint}), "token: serial must be above 0"},
      {"no server key", seq({N(1, 1), kExpiry, kEndpoint}), "token: server key must be 32 bytes"},
      {"server key 31", seq({N(1, 1), kExpiry, F(3, Bytes(31, 1)), kEndpoint}),
       "token: server key must be 32 bytes"},
      {"log key 33", valid({F(4, Bytes(33, 1))}), "token: log key must be 32 bytes"},
      {"log key present, empty", valid({F(4, Bytes())}), "token: log key must be 32 bytes"},
      {"log key 32", valid({F(4, Bytes(32, 1))}), ""},
      {"no endpoints", seq({N(1, 1), kExpiry, kServer}), "token: no endpoints"},
      {"endpoint without address", valid({F(5, F(2, "udp"))}),
       "token: endpoint without an address"},
      {"empty endpoint", valid({F(5, Bytes())}), "token: endpoint without an address"},
      {"reality key present, empty", valid({F(5, seq({F(1, "b:2"), F(4, Bytes())}))}),
       "token: Reality key must be 32 bytes"},
      {"reality key 32", valid({F(5, seq({F(1, "b:2"), F(4, Bytes(32, 3))}))}), ""},
      {"short ID 8", valid({F(5, seq({F(1, "b:2"), F(6, Bytes(8, 3))}))}), ""},
      {"short ID 9", valid({F(5, seq({F(1, "b:2"), F(6, Bytes(9, 3))}))}),
       "token: short ID is at most 8 bytes"},
      {"UDP port 65535", valid({F(5, seq({F(1, "b:2"), N(3, 65535)}))}), ""},
      {"UDP port 65536", valid({F(5, seq({F(1, "b:2"), N(3, 65536)}))}), "token: bad UDP port"},
      {"address checked before Reality key", valid({F(5, seq({F(4, Bytes(1, 1)), N(3, 70000)}))}),
       "token: endpoint without an address"},
      {"Reality key before short ID",
       valid({F(5, seq({F(1, "b:2"), F(6, Bytes(9, 3)), F(4, Bytes(1, 1))}))}),
       "token: Reality key must be 32 bytes"},
      {"short ID before UDP port",
       valid({F(5, seq({F(1, "b:2"), N(3, 70000), F(6, Bytes(9, 3))}))}),
       "token: short ID is at most 8 bytes"},
      // Field walking.
      {"last field claims too much", seq({valid(), raw({9, 5, 1, 2})}), "token: truncated field"},
      {"tag without length", seq({valid(), raw({9})}), "token: truncated field"},
      {"length varint cut off", seq({valid(), raw({9, 0x80})}), "token: truncated field"},
      {"length varint too long", seq({valid(), raw({9}), longVarint}), "token: truncated field"},
      {"truncated inside endpoint", valid({F(5, raw({1, 9, 'x'}))}), "token: truncated field"},
      {"empty number", seq({F(1, Bytes()), kExpiry, kServer, kEndpoint}), "token: bad number"},
      {"number not filling its value", seq({F(1, raw({1, 0})), kExpiry, kServer, kEndpoint}),
       "token: bad number"},
      {"number cut off", seq({F(1, raw({0x81})), kExpiry, kServer, kEndpoint}),
       "token: bad number"},
      {"number overflows", seq({F(1, longVarint), kExpiry, kServer, kEndpoint}),
       "token: bad number"},
      {"bad number inside endpoint", valid({F(5, seq({F(1, "b:2"), F(3, Bytes())}))}),
       "token: bad number"},
      {"first error while walking counts", seq({F(1, Bytes()), raw({9, 50})}), "token: bad number"},
      {"walk errors before record tests", seq({N(1, 0), raw({9, 50})}), "token: truncated field"},
      // Unknown tags, at every level, and tags of access keys in a token.
      {"unknown tags skipped",
       seq({F(0, "x"), valid({F(9, "y"), F(255, Bytes(300, 0)), F(7, ""), F(8, "s")}),
            F(5, seq({F(1, "b:2"), F(0, "z"), F(200, raw({0x80}))}))}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default time is used, so expiry cannot interfere with the rule under test.
    Result<Token> t = open(seal(c.body));
    EXPECT_EQ(message(t), c.err);
  }
  EXPECT_EQ(seal(Bytes()).size(), 113u);  // the smallest token
}

TEST_F(OpenTest, FieldsAsIssued) {
  // Tag 5 appears twice inside the endpoint and collects both names, in order, instead of keeping
  // the last.
  const Bytes ep1 =
      seq({F(1, "[2001:db8::1]:443"), F(2, " udp , tcp"), N(3, 8443), F(4, Bytes(32, 0x44)),
           F(5, "one.example"), F(5, "two.example"), F(6, raw({0xab, 0xcd}))});
  // Serial and server key appear twice with different values, to show the later one replacing the
  // earlier: 3 then 42, and 0x21 bytes then 0x22. Tag 5 at body level accumulates, so both
  // endpoints survive.
  const Bytes body = seq({N(1, 3), N(1, 42), kExpiry, F(3, Bytes(32, 0x21)), kServer,
                          F(4, Bytes(32, 0x33)), F(5, ep1), kEndpoint});
  Result<Token> t = open(seal(body));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Serial, 42u);  // a repeated tag: the last one counts
  EXPECT_EQ(t->Expiry, unix(2000000000));
  EXPECT_EQ(Bytes(t->ServerPub.begin(), t->ServerPub.end()), Bytes(32, 0x22));
  ASSERT_TRUE(t->LogPub);
  EXPECT_EQ(Bytes(t->LogPub->begin(), t->LogPub->end()), Bytes(32, 0x33));
  ASSERT_EQ(t->Endpoints.size(), 2u);
  const Endpoint& e = t->Endpoints[0];
  EXPECT_EQ(e.Addr, "[2001:db8::1]:443");
  // The text is kept exactly as sent, spaces included; opening neither trims nor splits the list.
  EXPECT_EQ(e.Transports, " udp , tcp");
  EXPECT_EQ(e.UDPPort, 8443u);
  ASSERT_TRUE(e.RealityPub);
  EXPECT_EQ(Bytes(e.RealityPub->begin(), e.RealityPub->end()), Bytes(32, 0x44));
  EXPECT_EQ(e.SNIs, (std::vector<std::string>{"one.example", "two.example"}));
  EXPECT_EQ(e.ShortID, raw({0xab, 0xcd}));
  // The second endpoint has only an address, which pins what absent fields look like: empty text
  // and lists, port 0 and no Reality key.
  const Endpoint& plain = t->Endpoints[1];
  EXPECT_EQ(plain.Addr, "a:1");
  EXPECT_EQ(plain.Transports, "");
  EXPECT_EQ(plain.UDPPort, 0u);
  EXPECT_FALSE(plain.RealityPub);
  EXPECT_TRUE(plain.SNIs.empty());
  EXPECT_TRUE(plain.ShortID.empty());
  EXPECT_TRUE(t->Cert.empty());
}

TEST_F(OpenTest, TamperedTruncatedAndForeign) {
  const Bytes tok = seal(valid());
  // Shows that the untouched token opens, so the failures below come from the changes made to it.
  ASSERT_TRUE(open(tok));
  for (std::size_t i = 0; i < tok.size(); i++) {
    Bytes bad = tok;
    bad[i] ^= 0x01;
    // Flipping the low bit turns version 1 into 0, which is reported by name. Bytes 1 to 32 are
    // the one-time key, so a change there yields another AEAD key; later bytes break the tag
    // directly. Both give the same message.
    const std::string want =
        i == 0 ? "token: version 0 is not supported" : std::string(kErrDamaged);
    EXPECT_EQ(message(open(bad)), want) << "byte " << i;
  }
  // Starts at length 0, so an empty token is reported as damaged and not as an unsupported
  // version.
  for (std::size_t n = 0; n < tok.size(); n++) {
    EXPECT_EQ(message(open(ByteView(tok).first(n))), kErrDamaged) << "length " << n;
  }
  Bytes longer = tok;
  // One byte over the 2900 limit. The padding also means the last 16 bytes are no longer the tag,
  // so the token counts as damaged either way.
  longer.resize(2901, 0);
  EXPECT_EQ(message(open(longer)), kErrDamaged);

  // Made for another client: the AEAD fails before any signature check.
  EXPECT_EQ(message(Open(tok, otherPriv_, keys_.operatorPub, WallTime{})), kErrDamaged);
  // Signed by a key that is not the operator's.
  EXPECT_EQ(message(open(seal(valid(), dirSeed_))), "token: bad signature");
  // Opened against another operator.
  EXPECT_EQ(message(Open(tok, clientPriv_, dirPub_, WallTime{})), "token: bad signature");
}

// The signature covers the client's public key: a token signed for client B and sealed to
// client A is refused, though it decrypts.
TEST_F(OpenTest, SignatureBindsTheClientKey) {
  const Bytes body = valid();
  Key32 otherPub = *X25519PublicKey(otherPriv_);
  // SealToken uses one client key for both signing and sealing, so this mismatch has to be put
  // together by hand with the independent helpers.
  const Bytes sigForOther =
      ed25519Sign(keys_.operatorSeed, cat({text(kTokenLabel), otherPub, body}));
  // A fixed one-time key keeps the layout identical across the forged tokens in this test, so only
  // the plaintext decides the outcome.
  Key32 oneTime;
  oneTime.fill(0x13);
  const Bytes tok = sealTokenPlain(cat({body, sigForOther}), oneTime, clientPub_);
  EXPECT_EQ(message(open(tok)), "token: bad signature");
  // The same layout with the right signed text opens, so the layout itself is sound.
  const Bytes sig = ed25519Sign(keys_.operatorSeed, cat({text(kTokenLabel), clientPub_, body}));
  EXPECT_TRUE(open(sealTokenPlain(cat({body, sig}), oneTime, clientPub_)));
  // A plaintext shorter than a signature.
  EXPECT_EQ(message(open(sealTokenPlain(Bytes(63, 0), oneTime, clientPub_))), kErrDamaged);
}

TEST_F(OpenTest, HeaderChecksInOrder) {
  Bytes tok = seal(valid());
  tok[0] = 2;
  // Both the version and the operator key length are wrong here; the version must be reported.
  EXPECT_EQ(message(Open(tok, clientPriv_, Bytes(31, 0), WallTime{})),
            "token: version 2 is not supported");
  // Restores the version so that the next call gets as far as the operator key length.
  tok[0] = 1;
  EXPECT_EQ(message(Open(tok, clientPriv_, Bytes(31, 0), WallTime{})),
            "token: operator key must be 32 bytes");
  // The message comes from the key agreement and has no token prefix: a private key of the wrong
  // length is the caller's mistake, not a damaged token.
  EXPECT_EQ(message(Open(tok, Bytes(31, 1), keys_.operatorPub, WallTime{})),
            "bad scalar length: 31, expected 32");
  // A low-order one-time key makes the key agreement fail.
  Bytes lowOrder = tok;
  // Overwrites exactly the one-time key, bytes 1 to 32, and leaves the version and the sealed part
  // alone.
  std::fill(lowOrder.begin() + 1, lowOrder.begin() + 33, 0);
  EXPECT_EQ(message(open(lowOrder)), kErrDamaged);
}

TEST_F(OpenTest, Expiry) {
  const Bytes tok = seal(valid());
  EXPECT_TRUE(open(tok, WallTime{}));
  EXPECT_TRUE(open(tok, unix(1999999999)));
  // The expiry second itself is already too late: 1999999999 opens and 2000000000 does not.
  EXPECT_EQ(message(open(tok, unix(2000000000))), kErrExpired);
  EXPECT_EQ(message(open(tok, unix(2100000000))), kErrExpired);
}

TEST_F(OpenTest, DirectoryKeyChain) {
  // The cert ends at 1900000000, before the token's own 2000000000, so there is a span in which
  // only the cert has expired.
  const Bytes c = cert(1900000000);
  // The cert sits inside the signed body and names the key that checks that same body: the
  // operator vouches for the directory key, and the directory key for the token.
  const Bytes signedByDir = seal(valid({F(6, c)}), dirSeed_);
  Result<Token> t = open(signedByDir, unix(1800000000));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Cert, c);
  // The token itself would be good for another 100000000 seconds, so this error can only come from
  // the cert.
  EXPECT_EQ(message(open(signedByDir, unix(1900000000))), "token: directory cert expired");
  EXPECT_TRUE(open(signedByDir, WallTime{}));

  // With a cert, only the directory key counts; without one, only the operator's.
  EXPECT_EQ(message(open(seal(valid({F(6, c)})))), "token: bad signature");
  // Without a cert nothing introduces the directory key, so its signature is checked against the
  // operator's key and fails.
  EXPECT_EQ(message(open(seal(valid(), dirSeed_))), "token: bad signature");
  // A cert that the operator did not sign, or that is too short to hold a signature.
  const Bytes selfSigned = *MakeCert(dirPub_, unix(1900000000), dirSeed_);
  EXPECT_EQ(message(open(seal(valid({F(6, selfSigned)}), dirSeed_))),
            "token: directory cert not signed by the operator");
  EXPECT_EQ(message(open(seal(valid({F(6, Bytes())}), dirSeed_))),
            "token: directory cert not signed by the operator");
  // The last cert field counts.
  EXPECT_TRUE(open(seal(valid({F(6, selfSigned), F(6, c)}), dirSeed_)));
  // A cert found before a malformed field still selects the key; the body's own error is
  // then reported.
  EXPECT_EQ(message(open(seal(seq({valid({F(6, c)}), raw({9, 40})}), dirSeed_))),
            "token: truncated field");
}

struct CertCase {
  const char* name;
  Bytes fields;
  std::string err;
};

TEST_F(OpenTest, CertRules) {
  const Bytes k = F(1, dirPub_);
  // Each faulty case expects the same message, so a malformed cert looks like an unsigned one to
  // the caller; expiry alone is told apart, further down. The bad number has two value bytes of
  // which the varint uses one, and the truncated field claims nine bytes with none left.
  const CertCase cases[] = {
      {"valid", seq({k, N(2, 1900000000)}), ""},
      {"unknown tags skipped", seq({F(9, "x"), k, F(0, ""), N(2, 1900000000)}), ""},
      {"expiry 2^40", seq({k, N(2, kMaxExpiry)}), ""},
      {"no key", seq({N(2, 1900000000)}), "token: directory cert not signed by the operator"},
      {"key 31 bytes", seq({F(1, Bytes(31, 1)), N(2, 1900000000)}),
       "token: directory cert not signed by the operator"},
      {"no expiry", seq({k}), "token: directory cert not signed by the operator"},
      {"expiry 0", seq({k, N(2, 0)}), "token: directory cert not signed by the operator"},
      {"expiry 2^40 + 1", seq({k, N(2, kMaxExpiry + 1)}),
       "token: directory cert not signed by the operator"},
      {"bad number", seq({k, F(2, raw({1, 1}))}),
       "token: directory cert not signed by the operator"},
      {"truncated", seq({k, N(2, 1900000000), raw({3, 9})}),
       "token: directory cert not signed by the operator"},
  };
  for (const CertCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SignCert signs the fields as given, so the signature is good in each case and only the field
    // rules can refuse the cert.
    Result<Bytes> signedCert = SignCert(c.fields, keys_.operatorSeed);
    ASSERT_TRUE(signedCert);
    // The time is before 1900000000, so the valid cases are not refused as expired.
    Result<DirectoryCert> d = OpenCert(*signedCert, keys_.operatorPub, unix(1800000000));
    EXPECT_EQ(d ? "" : d.error().Message(), c.err);
    if (d) {
      EXPECT_EQ(d->Key, dirPub_);
    }
  }

  const Bytes good = cert(1900000000);
  const std::string notSigned = "token: directory cert not signed by the operator";
  // Returns an empty string on success, like the fixture's message helper, but also lets the
  // operator key vary.
  auto err = [&](ByteView c, ByteView op, WallTime now) {
    Result<DirectoryCert> d = OpenCert(c, op, now);
    return d ? std::string() : d.error().Message();
  };
  EXPECT_EQ(err(good, keys_.operatorPub, unix(1899999999)), "");
  EXPECT_EQ(err(good, keys_.operatorPub, unix(1900000000)), "token: directory cert expired");
  // 63 bytes cannot hold even the signature, so there is nothing to verify.
  EXPECT_EQ(err(ByteView(good).first(63), keys_.operatorPub, WallTime{}), notSigned);
  // A wrong operator key length gets no message of its own here, unlike in Open.
  EXPECT_EQ(err(good, Bytes(33, 1), WallTime{}), notSigned);
  EXPECT_EQ(err(good, dirPub_, WallTime{}), notSigned);
  // Covers all 105 bytes, fields and signature alike. Even a changed expiry or field length
  // reports the signature, so a number or truncation error never shows through.
  for (std::size_t i = 0; i < good.size(); i++) {
    Bytes bad = good;
    bad[i] ^= 0x20;
    EXPECT_EQ(err(bad, keys_.operatorPub, WallTime{}), notSigned) << "byte " << i;
  }
  // A signature alone over empty fields is well signed but names no key.
  EXPECT_EQ(err(*SignCert(Bytes(), keys_.operatorSeed), keys_.operatorPub, WallTime{}), notSigned);
}

TEST(DecodeKeyTextTest, Forms) {
  Result<Key32> k = DecodeKeyText("MHarCArum6y2CE_JUSBhLMu8DnDGIhjrbKsVi1VM22s");
  ASSERT_TRUE(k);
  // Encoding back to the same text confirms the decoded bytes, not just their count. 32 bytes take
  // 43 characters without padding.
  EXPECT_EQ(base::Base64URLEncode(*k), "MHarCArum6y2CE_JUSBhLMu8DnDGIhjrbKsVi1VM22s");
  // 42 characters carry 252 bits: 31 bytes and 4 spare bits. The spare bits are not zero here, yet
  // decoding succeeds and it is the length check that refuses the key.
  EXPECT_EQ(DecodeKeyText("MHarCArum6y2CE_JUSBhLMu8DnDGIhjrbKsVi1VM22").error().Message(),
            "key must be 32 bytes, got 31");
  // 41 characters leave one over after ten groups of four. A single character cannot hold a byte,
  // so the error points at its offset, 40.
  EXPECT_EQ(DecodeKeyText("MHarCArum6y2CE_JUSBhLMu8DnDGIhjrbKsVi1VM2").error().Message(),
            "illegal base64 data at input byte 40");
  // The plus sign belongs to the standard base64 alphabet, not the URL one; it stands at offset 4,
  // which the message reports.
  EXPECT_EQ(DecodeKeyText("MHar+Arum6y2CE_JUSBhLMu8DnDGIhjrbKsVi1VM22s").error().Message(),
            "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace mirvak::token
