/*
 * Rebuilds the credential cryptography from raw OpenSSL calls, so tests can open or forge
 * credentials without the code under test. A token passes through x25519Shared, then hkdf salted
 * with both public keys, then chacha under the derived key; an access key goes straight to chacha
 * under a table key. In both, the plaintext is a body followed by a 64-byte Ed25519 signature. The
 * openers return it unverified, and tests check it with ed25519Verify over a label and the signed
 * text. The functions share no state, and those that create OpenSSL objects free them before
 * returning.
 */
#pragma once

// A second, deliberately plain use of OpenSSL for the tests: it builds and takes apart the
// credential layouts step by step (through other OpenSSL entry points than the library
// uses), so the issuer is checked against the formats, not only against itself.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string_view>

#include "token/token.h"

namespace mirvak::token::testing {

inline Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline ByteView text(std::string_view s) { return base::AsBytes(s); }

// The explicit length keeps the trailing NUL in the signed text: 15 visible characters plus the
// NUL make 16. Without it the view would stop at the NUL and signatures would not match.
inline constexpr std::string_view kTokenLabel{"mirvak token v1\0", 16};
inline constexpr std::string_view kAccessLabel{"mirvak access key v1\0", 21};
inline constexpr std::string_view kCertLabel{"mirvak directory cert v1\0", 25};

inline Bytes x25519Shared(ByteView priv, ByteView pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  Bytes out(32);
  std::size_t len = 32;
  // The && chain stops at the first failing call, so the cleanup below runs on success and failure
  // alike.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, b) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  // A failed agreement is recorded as a test failure but does not stop the caller, which still
  // receives 32 bytes.
  EXPECT_TRUE(ok);
  return out;
}

inline Bytes x25519Pub(ByteView priv) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  Bytes out(32);
  std::size_t len = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(a, out.data(), &len), 1);
  EVP_PKEY_free(a);
  return out;
}

// HKDF-SHA256 through the EVP_PKEY interface.
inline Bytes hkdf(ByteView ikm, ByteView salt, std::string_view info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(32);
  std::size_t len = 32;
  // The digest, salt and key can only be set after derive_init. The context stays in its default
  // extract-and-expand mode, and 32 bytes of output is exactly one SHA-256 block.
  const bool ok =
      EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) == 1 &&
      EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// ChaCha20-Poly1305 in one direction or the other; open returns false on a bad tag.
inline bool chacha(bool seal, ByteView key, ByteView nonce, ByteView aad, ByteView in, Bytes& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int l = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(),
                              seal ? 1 : 0) == 1;
  ok = ok && EVP_CipherUpdate(ctx, nullptr, &l, aad.data(), static_cast<int>(aad.size())) == 1;
  // n is the text length without the tag. Sealing 63 bytes gives 79 of output; opening those 79
  // gives n = 63 again, so opening needs at least 16 bytes of input.
  const std::size_t n = seal ? in.size() : in.size() - 16;
  out.assign(n + (seal ? 16 : 0), 0);
  if (!seal) {
    // The expected tag must be in place before the final call, which is where it is compared.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                   const_cast<std::uint8_t*>(in.data() + n)) == 1;
  }
  // When opening, this writes plaintext before the tag has been checked, so callers must discard
  // out when the result is false.
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &l, in.data(), static_cast<int>(n)) == 1;
  unsigned char fin[16];
  // A stream cipher has no bytes left to flush, so fin is only scratch space; the call matters for
  // computing or checking the tag.
  ok = ok && EVP_CipherFinal_ex(ctx, fin, &l) == 1;
  if (seal) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

inline Bytes ed25519Sign(ByteView seed, ByteView msg) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  std::size_t len = 64;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL accepts only the
  // one-shot EVP_DigestSign for it.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return sig;
}

inline bool ed25519Verify(ByteView pub, ByteView msg, ByteView sig) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

// The plaintext (body and signature) of a token, or empty when it does not open.
inline Bytes openTokenPlain(ByteView token, ByteView clientPriv) {
  const Bytes clientPub = x25519Pub(clientPriv);
  const ByteView oneTime = token.subspan(1, 32);
  const Bytes k =
      hkdf(x25519Shared(clientPriv, oneTime), cat({oneTime, clientPub}), "mirvak token key");
  // The nonce can be constant because the key itself changes with each one-time key. The version
  // byte is authenticated as associated data.
  const std::uint8_t zero[12] = {};
  Bytes plain;
  if (!chacha(false, k, zero, token.first(1), token.subspan(33), plain)) return {};
  return plain;
}

// A token laid out by hand: version 1, one-time key, sealed body and a given signature.
inline Bytes sealTokenPlain(ByteView plain, ByteView oneTimePriv, ByteView clientPub) {
  const Bytes oneTimePub = x25519Pub(oneTimePriv);
  // X25519 gives the same secret from either side, so this matches the key in openTokenPlain as
  // long as the salt keeps the one-time key first.
  const Bytes k =
      hkdf(x25519Shared(oneTimePriv, clientPub), cat({oneTimePub, clientPub}), "mirvak token key");
  const std::uint8_t zero[12] = {};
  const std::uint8_t version[1] = {1};
  Bytes sealed;
  EXPECT_TRUE(chacha(true, k, zero, version, plain, sealed));
  return cat({version, oneTimePub, sealed});
}

// The plaintext of an access key under a table key, or empty.
inline Bytes openAccessPlain(ByteView raw, ByteView tableKey) {
  Bytes plain;
  // The layout is two header bytes, a 12-byte nonce at offset 2 and the sealed part from offset
  // 14. The header is associated data, so changing the key id breaks the tag.
  if (!chacha(false, tableKey, raw.subspan(2, 12), raw.first(2), raw.subspan(14), plain)) return {};
  return plain;
}

inline Bytes sealAccessPlain(ByteView plain, std::uint8_t id, ByteView tableKey, ByteView nonce) {
  const std::uint8_t head[2] = {'A', id};
  Bytes sealed;
  EXPECT_TRUE(chacha(true, tableKey, nonce, head, plain, sealed));
  return cat({head, nonce, sealed});
}

}  // namespace mirvak::token::testing
