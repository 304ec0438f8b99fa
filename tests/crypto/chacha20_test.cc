/*
 * Checks the ChaCha20 block function against a published vector, and the mask functions built on
 * it against OpenSSL. The mask test feeds random keys and samples to each implementation through
 * one table, so a new one needs only a new row.
 */
#include "crypto/chacha20.h"

#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "vectors.h"

namespace mirvak::crypto {
namespace {

using testing::hex;
using testing::key;

TEST(ChaCha20, BlockOfRfc8439) {
  // RFC 8439 section 2.3.2.
  const Key k = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The nonce is 12 bytes. The block counter, 1 here, is passed apart from it.
  const base::Bytes nonce = hex("000000090000004a00000000");
  std::uint8_t out[64];
  chacha20Block(k, 1, nonce.data(), out);
  EXPECT_EQ(base::HexEncode(base::ByteView(out, 64)),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(ChaCha20, MaskEqualsOpenSSLKeystream) {
  // Every implementation of the mask gives the first 8 bytes of OpenSSL's ChaCha20 with the
  // sample as its 16-byte IV, for counters across the whole 32-bit range.
  struct Impl {
    const char* name;
    // Returns false when the CPU lacks the needed instructions. The lambdas below return true to
    // fit the two other functions to this type.
    bool (*mask)(const Key&, const std::uint8_t*, std::uint8_t*);
  };
  const Impl impls[] = {
      {"chosen", [](const Key& k, const std::uint8_t* s, std::uint8_t* o) {
         chacha20Mask(k, s, o);
         return true;
       }},
      {"portable", [](const Key& k, const std::uint8_t* s, std::uint8_t* o) {
         detail::chacha20MaskPortable(k, s, o);
         return true;
       }},
      {"ssse3", detail::chacha20MaskSSSE3},
  };
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  for (const Impl& impl : impls) {
    SCOPED_TRACE(impl.name);
    // Seeded anew for each implementation, so all of them get the same keys and samples.
    std::mt19937 rng(1);
    for (int i = 0; i < 200; i++) {
      Key k;
      std::uint8_t sample[16];
      for (auto& b : k) b = static_cast<std::uint8_t>(rng());
      for (auto& b : sample) b = static_cast<std::uint8_t>(rng());
      // The IV's first four bytes are the block counter in little-endian order.
      if (i == 0) std::fill_n(sample, 4, 0xff);  // counter 2^32-1
      std::uint8_t want[8] = {}, got[8] = {};
      const std::uint8_t zero[8] = {};
      int len = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, k.data(), sample), 1);
      // Encrypting zeros gives the keystream itself, since the cipher only XORs it with the input.
      ASSERT_EQ(EVP_EncryptUpdate(ctx, want, &len, zero, 8), 1);
      if (!impl.mask(k, sample, got)) {
        GTEST_LOG_(INFO) << impl.name << " not available on this CPU";
        break;
      }
      ASSERT_TRUE(std::equal(got, got + 8, want)) << i;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

}  // namespace
}  // namespace mirvak::crypto
