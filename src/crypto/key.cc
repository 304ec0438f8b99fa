/*
 * Decodes key texts, makes X25519 pairs and computes shared secrets through OpenSSL's raw-key
 * calls. Pairs come from one routine: KeyPairFromPrivate wraps the given bytes in a fixedReader
 * and hands it to GenerateKeyPair in place of a random source. The EVP handles sit in unique_ptrs,
 * so early error returns release them.
 */
#include "crypto/key.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/rand.h"
#include "crypto/noise.h"

namespace mirvak::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

fixedReader::~fixedReader() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

void fixedReader::operator()(base::MutableByteView out) const {
  // No read position is kept, so two 32-byte reads return the same bytes.
  const std::size_t n = std::min(out.size(), bytes_.size());
  std::copy_n(bytes_.begin(), n, out.begin());
}

base::Result<Key> DecodeKey(std::string_view text) {
  base::Result<base::Bytes> raw = base::Base64URLDecode(text);
  if (!raw) return raw.error();
  // 43 base64url characters carry 258 bits, which is 32 bytes and 2 spare bits; 42 characters
  // yield only 31 bytes and stop here, before the fixed-size copy.
  if (raw->size() != kKeySize) {
    return base::Error::New(fmt::format("key must be 32 bytes, got {}", raw->size()));
  }
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return k;
}

base::Result<KeyPair> KeyPairFromPrivate(base::ByteView privateKey) {
  // Must precede fixedReader, which copies only what fits: 31 bytes would fill Private only
  // partly, and 33 would be cut to 32.
  if (privateKey.size() != kKeySize) {
    return base::Error::New(
        fmt::format("private key must be 32 bytes, got {}", privateKey.size()));
  }
  return GenerateKeyPair(fixedReader(privateKey));
}

base::Result<KeyPair> GenerateKeyPair(const RandomSource& random) {
  KeyPair kp;
  if (random) {
    random(kp.Private);
  } else {
    base::SecureRandom(kp.Private);
  }
  // Any 32 bytes serve as a private key: X25519 clamps the scalar during the multiplication, so
  // Private keeps the raw bytes.
  Pkey pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.Private.data(),
                                       kp.Private.size()));
  std::size_t len = kp.Public.size();
  if (!pk || EVP_PKEY_get_raw_public_key(pk.get(), kp.Public.data(), &len) != 1 ||
      len != kKeySize) {
    OPENSSL_cleanse(kp.Private.data(), kp.Private.size());
    return base::Error::New("x25519: key generation failed");
  }
  return kp;
}

base::Error X25519(const Key& privateKey, const Key& publicKey, Key& out) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                         privateKey.size()));
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(),
                                       publicKey.size()));
  if (!priv || !pub) return noise::errBadKey;
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  // Holds the buffer's capacity going in and the bytes written coming out, hence the comparison
  // with kKeySize after derive.
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret (a low-order peer point) in derive.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kKeySize) {
    // Clears whatever derive may have written; out holds a shared secret only when the returned
    // error is empty.
    OPENSSL_cleanse(out.data(), out.size());
    return noise::errBadKey;
  }
  return {};
}

}  // namespace mirvak::crypto
