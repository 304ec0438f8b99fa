#include "crypto/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <set>

#include "vectors.h"

namespace mirvak::crypto {
namespace {

using testing::hex;

// J(z || c) = SHAKE256(z || c) to 32 bytes, computed here straight from OpenSSL so that the
// implicit-rejection path is checked against the definition, not against itself.
MLKEM768SharedSecret rejectionKey(base::ByteView dk, base::ByteView ct) {
  MLKEM768SharedSecret out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, dk.data() + dk.size() - 32, 32), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, ct.data(), ct.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

base::Bytes bytesOf(base::ByteView v) { return base::Bytes(v.begin(), v.end()); }

MLKEM768KeyPair keyOfSeed(const base::Bytes& seed) {
  EXPECT_EQ(seed.size(), kMLKEM768SeedSize);
  return MLKEM768KeyFromSeed(
      std::span<const std::uint8_t, kMLKEM768SeedSize>(seed.data(), kMLKEM768SeedSize));
}

// Every vector: the key from the seed, the shared secret of the ciphertext, the ciphertext
// itself re-made from the message it carries, and the implicit-rejection secret of the
// tampered ciphertext where there is one.
TEST(MLKEM768, ReproducesIndependentVectors) {
  const nlohmann::json v = testing::loadVectors("mlkem768-vectors.json");
  ASSERT_EQ(v["vectors"].size(), 12u);
  int tampered = 0;
  for (const nlohmann::json& vec : v["vectors"]) {
    const base::Bytes seed = hex(vec["seed_d_z"]);
    SCOPED_TRACE(vec["seed_d_z"].get<std::string>().substr(0, 16));
    const MLKEM768KeyPair kp = keyOfSeed(seed);
    EXPECT_EQ(bytesOf(kp.encapsulationKey), hex(vec["ek"]));
    // dk = dk_pke || ek || H(ek) || z
    EXPECT_EQ(base::Bytes(kp.decapsulationKey.begin() + 1152, kp.decapsulationKey.begin() + 2336),
              hex(vec["ek"]));
    EXPECT_EQ(base::Bytes(kp.decapsulationKey.end() - 32, kp.decapsulationKey.end()),
              base::Bytes(seed.begin() + 32, seed.end()));

    const base::Bytes ct = hex(vec["ct"]);
    MLKEM768SharedSecret ss{};
    ASSERT_FALSE(MLKEM768Decapsulate(kp.decapsulationKey, ct, ss));
    EXPECT_EQ(bytesOf(ss), hex(vec["ss"]));

    // Encapsulation: the message inside ct, encapsulated again, gives ct and ss exactly.
    std::array<std::uint8_t, 32> m{};
    detail::mlkem768DecryptMessage(kp.decapsulationKey, ct, m);
    MLKEM768Ciphertext ct2{};
    MLKEM768SharedSecret ss2{};
    ASSERT_FALSE(MLKEM768EncapsulateDeterministic(kp.encapsulationKey, m, ct2, ss2));
    EXPECT_EQ(bytesOf(ct2), ct);
    EXPECT_EQ(bytesOf(ss2), hex(vec["ss"]));

    if (vec.contains("tampered_ct")) {
      tampered++;
      const base::Bytes tct = hex(vec["tampered_ct"]);
      ASSERT_FALSE(MLKEM768Decapsulate(kp.decapsulationKey, tct, ss));
      EXPECT_EQ(bytesOf(ss), hex(vec["tampered_ss"]));
      EXPECT_EQ(ss, rejectionKey(kp.decapsulationKey, tct));
      EXPECT_NE(bytesOf(ss), hex(vec["ss"]));
    }
  }
  EXPECT_EQ(tampered, 4);
}

// Fresh keys and random encapsulations agree with decapsulation; a change anywhere in the
// ciphertext (first byte of u, last byte of u, first and last of v) gives J(z || c').
TEST(MLKEM768, RoundTripAndImplicitRejection) {
  std::set<base::Bytes> seen;
  for (int round = 0; round < 4; round++) {
    const MLKEM768KeyPair kp = MLKEM768GenerateKey();
    EXPECT_TRUE(seen.insert(bytesOf(kp.encapsulationKey)).second);
    MLKEM768Ciphertext ct{};
    MLKEM768SharedSecret sent{}, got{};
    ASSERT_FALSE(MLKEM768Encapsulate(kp.encapsulationKey, ct, sent));
    ASSERT_FALSE(MLKEM768Decapsulate(kp.decapsulationKey, ct, got));
    EXPECT_EQ(got, sent);
    EXPECT_NE(sent, MLKEM768SharedSecret{});

    for (std::size_t pos :
         {std::size_t{0}, std::size_t{959}, std::size_t{960}, std::size_t{1087}}) {
      SCOPED_TRACE(pos);
      MLKEM768Ciphertext bad = ct;
      bad[pos] ^= 0x01;
      ASSERT_FALSE(MLKEM768Decapsulate(kp.decapsulationKey, bad, got));
      EXPECT_NE(got, sent);
      EXPECT_EQ(got, rejectionKey(kp.decapsulationKey, bad));
    }
  }
}

TEST(MLKEM768, GenerateKeyDrawsTheSeedFromTheSource) {
  base::Bytes seed(64);
  for (std::size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const MLKEM768KeyPair a = MLKEM768GenerateKey(fixedReader(seed));
  const MLKEM768KeyPair b = keyOfSeed(seed);
  EXPECT_EQ(a.encapsulationKey, b.encapsulationKey);
  EXPECT_EQ(a.decapsulationKey, b.decapsulationKey);

  // Encapsulate takes m from its source: the same m gives the same ciphertext.
  const base::Bytes m(32, 0x5a);
  MLKEM768Ciphertext c1{}, c2{};
  MLKEM768SharedSecret s1{}, s2{};
  ASSERT_FALSE(MLKEM768Encapsulate(a.encapsulationKey, c1, s1, fixedReader(m)));
  ASSERT_FALSE(MLKEM768EncapsulateDeterministic(
      a.encapsulationKey, std::span<const std::uint8_t, 32>(m.data(), 32), c2, s2));
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(s1, s2);
}

TEST(MLKEM768, MalformedInputs) {
  const MLKEM768KeyPair kp = MLKEM768GenerateKey();
  MLKEM768Ciphertext ct{};
  MLKEM768SharedSecret ss{};
  ASSERT_FALSE(MLKEM768Encapsulate(kp.encapsulationKey, ct, ss));

  struct Case {
    const char* name;
    base::Bytes ek;
    const char* want;
  };
  base::Bytes ek = bytesOf(kp.encapsulationKey);
  base::Bytes highCoeff = ek;
  // The first coefficient becomes 3329 = q (12 bits little-endian: 0x01, low nibble 0xD).
  highCoeff[0] = 0x01;
  highCoeff[1] = static_cast<std::uint8_t>((highCoeff[1] & 0xF0) | 0x0D);
  base::Bytes lastHigh = ek;
  // The last coefficient of the vector (top 12 bits of bytes 1150..1151) becomes 4095.
  lastHigh[1150] |= 0xF0;
  lastHigh[1151] = 0xFF;
  const Case cases[] = {
      {"short", base::Bytes(ek.begin(), ek.end() - 1),
       "mlkem: encapsulation key must be 1184 bytes, got 1183"},
      {"empty", {}, "mlkem: encapsulation key must be 1184 bytes, got 0"},
      {"coefficient q", highCoeff, "mlkem: invalid encapsulation key"},
      {"coefficient 4095", lastHigh, "mlkem: invalid encapsulation key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MLKEM768Ciphertext out;
    MLKEM768SharedSecret secret;
    out.fill(0xAA);
    secret.fill(0xAA);
    const base::Error err = MLKEM768Encapsulate(c.ek, out, secret);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(out, MLKEM768Ciphertext{});
    EXPECT_EQ(secret, MLKEM768SharedSecret{});
  }

  base::Bytes dk = bytesOf(kp.decapsulationKey);
  base::Bytes badHash = dk;
  badHash[2336] ^= 1;
  base::Bytes badEk = dk;
  badEk[1200] ^= 1;  // the embedded ek no longer hashes to H(ek)
  struct DCase {
    const char* name;
    base::Bytes dk, ct;
    const char* want;
  };
  const base::Bytes ctb = bytesOf(ct);
  const DCase dcases[] = {
      {"dk short", base::Bytes(dk.begin(), dk.end() - 1), ctb,
       "mlkem: decapsulation key must be 2400 bytes, got 2399"},
      {"ct long", dk,
       [&] {
         base::Bytes b = ctb;
         b.push_back(0);
         return b;
       }(),
       "mlkem: ciphertext must be 1088 bytes, got 1089"},
      {"ct empty", dk, {}, "mlkem: ciphertext must be 1088 bytes, got 0"},
      {"hash", badHash, ctb, "mlkem: invalid decapsulation key"},
      {"embedded ek", badEk, ctb, "mlkem: invalid decapsulation key"},
  };
  for (const DCase& c : dcases) {
    SCOPED_TRACE(c.name);
    MLKEM768SharedSecret secret;
    secret.fill(0xAA);
    const base::Error err = MLKEM768Decapsulate(c.dk, c.ct, secret);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(secret, MLKEM768SharedSecret{});
  }
}

// Arbitrary bytes from a fixed seed: a random ciphertext always decapsulates to J(z || c);
// a random encapsulation key (each of its 768 values below q with probability 0.81) is refused;
// one whose values are all below q is taken and encapsulates the same way twice.
TEST(MLKEM768, ArbitraryInputs) {
  std::mt19937 gen(1203);
  const MLKEM768KeyPair kp = MLKEM768GenerateKey();
  for (int i = 0; i < 20; i++) {
    base::Bytes ct(kMLKEM768CiphertextSize);
    for (std::uint8_t& b : ct) b = static_cast<std::uint8_t>(gen());
    MLKEM768SharedSecret ss{};
    ASSERT_FALSE(MLKEM768Decapsulate(kp.decapsulationKey, ct, ss));
    EXPECT_EQ(ss, rejectionKey(kp.decapsulationKey, ct));

    base::Bytes ek(kMLKEM768EncapsulationKeySize);
    for (std::uint8_t& b : ek) b = static_cast<std::uint8_t>(gen());
    MLKEM768Ciphertext out{};
    const base::Error err = MLKEM768Encapsulate(ek, out, ss);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "mlkem: invalid encapsulation key");

    // Clear the top bit of every 12-bit value: all below 2048 < q.
    for (std::size_t k = 0; k + 3 <= 1152; k += 3) {
      ek[k + 1] &= 0xf7;
      ek[k + 2] &= 0x7f;
    }
    const std::array<std::uint8_t, 32> m{static_cast<std::uint8_t>(i)};
    MLKEM768Ciphertext c1{}, c2{};
    MLKEM768SharedSecret s1{}, s2{};
    ASSERT_FALSE(MLKEM768EncapsulateDeterministic(ek, m, c1, s1));
    ASSERT_FALSE(MLKEM768EncapsulateDeterministic(ek, m, c2, s2));
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(s1, s2);
  }
}

}  // namespace
}  // namespace mirvak::crypto
