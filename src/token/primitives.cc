/*
 * Wraps OpenSSL's EVP interface in small functions over byte views for key agreement, key
 * derivation, authenticated encryption and signatures. Apart from key derivation, which takes
 * inputs of any length, they check fixed lengths first, since OpenSSL gets bare pointers. OpenSSL
 * objects are held by owning pointers, so early returns free them. Failures become an empty
 * optional or false, without a reason. The functions keep no state between calls.
 */
#include "token/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace mirvak::token::internal {

namespace {

// These deleters let unique_ptr release OpenSSL objects with the matching free function on every
// return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL wants a non-null pointer even for empty inputs.
const unsigned char* ptr(ByteView b) {
  // Static, so the address stays valid after the return; the length passed along is 0, so the byte
  // is not read as data.
  static const unsigned char kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

}  // namespace

// A plain memset on memory that is about to be released may be dropped by the optimizer;
// OPENSSL_cleanse is not.
void cleanse(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

std::optional<Key32> x25519(ByteView privateKey, ByteView peerPublic) {
  if (privateKey.size() != 32 || peerPublic.size() != 32) return std::nullopt;
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
  if (!priv || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  Key32 out{};
  // Goes in as the capacity of out and comes back as the number of bytes written, hence the second
  // test.
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // ORs all 32 bytes together without stopping early, so the time taken does not depend on the
  // secret. The sum is zero only if every byte is; such a result would be the same for any private
  // key.
  unsigned char acc = 0;
  for (std::uint8_t b : out) acc |= b;
  if (acc == 0) return std::nullopt;  // low-order peer point
  return out;
}

std::optional<Key32> hkdfSha256(ByteView ikm, ByteView salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // A writable array because the parameter constructor takes a non-const pointer; the size 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // The parameters hold pointers and not copies, so the inputs must stay alive until the derive
  // call. The casts only satisfy the signatures; the derivation reads these buffers.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr(ikm)),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(ptr(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key32 out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
  return out;
}

// Returns the ciphertext followed by the 16-byte tag. ChaCha20 adds no padding, so 100 bytes of
// plaintext give 116. A nonce must not be used twice with the same key.
std::optional<Bytes> aeadSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (key.size() != 32 || nonce.size() != kAeadNonceLen) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nonce.data()) != 1) {
    return std::nullopt;
  }
  int outl = 0;
  // A null output pointer marks the input as associated data: covered by the tag but not
  // encrypted. It has to go in before the plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  Bytes out(plaintext.size() + kAeadTagLen);
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &outl, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  int finl = 0;
  // The tag exists only once the final call has run. That call writes no bytes for this cipher, so
  // it can be pointed at the place where the tag goes next.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &finl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen),
                          out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> aeadOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (key.size() != 32 || nonce.size() != kAeadNonceLen || sealed.size() < kAeadTagLen) {
    return std::nullopt;
  }
  // The last 16 bytes are the tag: 116 sealed bytes hold 100 of text. Exactly 16 is valid too and
  // opens to an empty result, provided the tag matches.
  const std::size_t n = sealed.size() - kAeadTagLen;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nonce.data()) != 1) {
    return std::nullopt;
  }
  int outl = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  // The text is decrypted into here before the tag has been checked, so it must not leave the
  // function until the final call succeeds.
  Bytes out(n);
  if (n > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &outl, sealed.data(), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  // The expected tag has to be set before the final call, which does the comparison. The cast is
  // needed because the control call takes a non-const pointer; it only reads the tag.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen),
                          const_cast<std::uint8_t*>(sealed.data() + n)) != 1) {
    return std::nullopt;
  }
  int finl = 0;
  // Gives the final call a valid place to write even when out is empty; no bytes of the text come
  // from it.
  unsigned char scratch[16];
  if (EVP_DecryptFinal_ex(ctx.get(), scratch, &finl) != 1) {
    // Wipes the decrypted bytes, as a failed tag means that the key, nonce, associated data or
    // ciphertext does not match.
    cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// Ed25519 does its own hashing, so the digest argument stays null and the message goes in whole,
// in one call. The signature is deterministic: the same seed and message give the same 64 bytes.
std::optional<Bytes> ed25519Sign(ByteView seed, ByteView msg) {
  if (seed.size() != 32) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::nullopt;
  }
  Bytes sig(kSignatureLen);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(msg), msg.size()) != 1 ||
      len != kSignatureLen) {
    return std::nullopt;
  }
  return sig;
}

// OpenSSL computes the public key when it loads the seed, so reading it back is enough.
std::optional<Key32> ed25519Public(ByteView seed) {
  if (seed.size() != 32) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  if (!key) return std::nullopt;
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  return out;
}

bool ed25519Verify(ByteView publicKey, ByteView msg, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != kSignatureLen) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature: a mismatch gives 0 and other errors may give a negative
  // number, which would count as true without the comparison.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(msg), msg.size()) == 1;
}

}  // namespace mirvak::token::internal
