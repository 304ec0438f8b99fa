/*
 * Tests key decoding from text, X25519 key pairs and shared secrets, and the fixed byte source
 * that other tests use in place of randomness. Expected values come from RFC 7748 or are worked
 * out by hand, and the failure cases check exact error messages.
 */
#include "crypto/key.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "crypto/noise.h"
#include "vectors.h"

namespace mirvak::crypto {
namespace {

using testing::hex;
using testing::key;

TEST(DecodeKey, Texts) {
  // Bytes 0..31 in unpadded base64url.
  const std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // 32 bytes are 256 bits, and 43 characters of 6 bits hold 258, so no padding is needed.
  ASSERT_EQ(good.size(), 43u);
  base::Result<Key> k = DecodeKey(good);
  ASSERT_TRUE(k) << k.error().Message();
  for (std::size_t i = 0; i < k->size(); i++) EXPECT_EQ((*k)[i], i);

  // URL-safe alphabet: '-' and '_' are 62 and 63.
  base::Result<Key> url = DecodeKey("-_" + std::string(41, 'A'));
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ((*url)[0], 0xfb);
  EXPECT_EQ((*url)[1], 0xf0);

  struct Case {
    std::string text;
    std::string want;
  };
  // These decode well and fail only on length: 42 characters give 31 bytes, and 47 give 35.
  const Case cases[] = {
      {good.substr(0, 42), "key must be 32 bytes, got 31"},
      {"", "key must be 32 bytes, got 0"},
      {good + "AAAA", "key must be 32 bytes, got 35"},
  };
  for (const Case& c : cases) {
    base::Result<Key> got = DecodeKey(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }

  // Decoder errors come back unchanged: padding, and the standard (non-URL) alphabet.
  for (const std::string& bad : {good + "=", "+/" + std::string(41, 'A')}) {
    base::Result<Key> got = DecodeKey(bad);
    ASSERT_FALSE(got) << bad;
    // The expected message is taken from the decoder itself, so this holds even if its wording
    // changes.
    base::Result<base::Bytes> direct = base::Base64URLDecode(bad);
    ASSERT_FALSE(direct);
    EXPECT_EQ(got.error().Message(), direct.error().Message());
  }
}

TEST(KeyPairFromPrivate, GivesTheX25519Pair) {
  struct Case {
    std::string priv, pub;
  };
  const Case cases[] = {
      // RFC 7748 section 6.1, Alice and Bob.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const Case& c : cases) {
    base::Result<KeyPair> kp = KeyPairFromPrivate(hex(c.priv));
    ASSERT_TRUE(kp) << kp.error().Message();
    EXPECT_EQ(kp->Private, key(c.priv));
    EXPECT_EQ(kp->Public, key(c.pub));
  }
  for (std::size_t n : {0u, 31u, 33u}) {
    base::Result<KeyPair> kp = KeyPairFromPrivate(base::Bytes(n, 1));
    ASSERT_FALSE(kp);
    EXPECT_EQ(kp.error().Message(), "private key must be 32 bytes, got " + std::to_string(n));
  }
}

TEST(X25519, SharedSecretAndLowOrderPoints) {
  // RFC 7748 section 6.1: both sides compute the same secret.
  const Key alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bobPub = key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key shared{};
  // The function returns an error, which is false when there is none, and writes the secret to its
  // last argument.
  ASSERT_FALSE(X25519(alice, bobPub, shared));
  EXPECT_EQ(shared, key("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));

  // The zero point and the point of order 8 give an all-zero secret: refused.
  const Key zero{};
  Key one{};
  // Byte 0 is the lowest in X25519's little-endian form, so this is the number 1.
  one[0] = 1;
  for (const Key& low : {zero, one}) {
    EXPECT_TRUE(base::Is(X25519(alice, low, shared), noise::errBadKey));
  }
}

TEST(FixedReader, RepeatsItsBytesFromTheStart) {
  const base::Bytes src = {1, 2, 3};
  fixedReader r(src);
  // The buffer is longer than the source and filled with 9, so the last two bytes show that
  // nothing is written past the source's end. The second call starts again at 1, not where the
  // first stopped.
  base::Bytes out(5, 9);
  r(out);
  EXPECT_EQ(out, (base::Bytes{1, 2, 3, 9, 9}));
  base::Bytes two(2, 0);
  r(two);
  EXPECT_EQ(two, (base::Bytes{1, 2}));
}

}  // namespace
}  // namespace mirvak::crypto
