#include "transport/reality/camouflage.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/key.h"
#include "transport/reality/key_schedule.h"

namespace mirvak::transport::reality {

namespace {

constexpr std::string_view kInfo = "REALITY";

bool gcm(bool encrypt, const Key32& key, base::ByteView nonce, base::ByteView aad,
         const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint8_t tag[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + len, &len) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

base::Result<Key32> AuthKey(const Key32& privateKey, const Key32& peerPublic,
                            base::ByteView random32) {
  crypto::Key shared{};
  if (auto err = crypto::X25519(privateKey, peerPublic, shared)) return err;
  base::Bytes prk = HKDFExtract(Hash::kSHA256, random32.subspan(0, 20), shared);
  base::Bytes okm = HKDFExpand(Hash::kSHA256, prk, base::AsBytes(kInfo), 32);
  Key32 key{};
  std::memcpy(key.data(), okm.data(), 32);
  OPENSSL_cleanse(shared.data(), shared.size());
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(okm.data(), okm.size());
  return key;
}

SessionIDPlain SessionIDPlaintext(std::uint32_t unixSeconds, base::ByteView shortID8) {
  SessionIDPlain p{};
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(unixSeconds >> (24 - 8 * i));
  std::memcpy(p.data() + 8, shortID8.data(), std::min<std::size_t>(8, shortID8.size()));
  return p;
}

SessionIDSealed SealSessionID(const Key32& authKey, base::ByteView random32,
                              base::ByteView helloZeroed, const SessionIDPlain& plain) {
  SessionIDSealed out{};
  if (!gcm(true, authKey, random32.subspan(20, 12), helloZeroed, plain.data(), plain.size(),
           out.data(), out.data() + 16)) {
    std::abort();  // only on allocation failure inside the library
  }
  return out;
}

std::optional<SessionIDPlain> OpenSessionID(const Key32& authKey, base::ByteView random32,
                                            base::ByteView helloZeroed,
                                            const SessionIDSealed& sealed) {
  SessionIDPlain plain{};
  std::uint8_t tag[16];
  std::memcpy(tag, sealed.data() + 16, 16);
  if (!gcm(false, authKey, random32.subspan(20, 12), helloZeroed, sealed.data(), 16,
           plain.data(), tag)) {
    return std::nullopt;
  }
  return plain;
}

CertHMAC CertificateHMAC(const Key32& authKey, const Key32& ed25519Public) {
  CertHMAC out{};
  unsigned int n = 0;
  if (::HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), ed25519Public.data(),
             ed25519Public.size(), out.data(), &n) == nullptr) {
    std::abort();
  }
  return out;
}

base::Result<Key32> CheckCertificate(const Key32& authKey, base::ByteView der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return base::Error::New("x509: malformed certificate");
  }
  Key32 pub{};
  bool ok = false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  std::size_t len = pub.size();
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 &&
      EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == pub.size()) {
    const CertHMAC mac = CertificateHMAC(authKey, pub);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    if (sig != nullptr && static_cast<std::size_t>(ASN1_STRING_length(sig)) == mac.size()) {
      const unsigned char* s = ASN1_STRING_get0_data(sig);
      std::uint8_t diff = 0;
      for (std::size_t i = 0; i < mac.size(); ++i) diff |= static_cast<std::uint8_t>(s[i] ^ mac[i]);
      ok = diff == 0;
    }
  }
  X509_free(cert);
  ERR_clear_error();
  if (!ok) return kNotAuthenticated;
  return pub;
}

}  // namespace mirvak::transport::reality
