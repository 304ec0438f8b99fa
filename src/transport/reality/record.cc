#include "transport/reality/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace mirvak::transport::reality {

bool KnownSuite(std::uint16_t suite) {
  return suite == kAES128GCMSHA256 || suite == kAES256GCMSHA384 ||
         suite == kChaCha20Poly1305SHA256;
}

Hash SuiteHash(std::uint16_t suite) {
  return suite == kAES256GCMSHA384 ? Hash::kSHA384 : Hash::kSHA256;
}

namespace {

const EVP_CIPHER* suiteCipher(std::uint16_t suite) {
  switch (suite) {
    case kAES256GCMSHA384:
      return EVP_aes_256_gcm();
    case kChaCha20Poly1305SHA256:
      return EVP_chacha20_poly1305();
    default:
      return EVP_aes_128_gcm();
  }
}

std::size_t keySize(std::uint16_t suite) { return suite == kAES128GCMSHA256 ? 16 : 32; }

EVP_CIPHER_CTX* newContext(std::uint16_t suite, const base::Bytes& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, suiteCipher(suite), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt) != 1) {
    std::abort();  // only on allocation failure inside the library
  }
  return ctx;
}

}  // namespace

RecordCipher::RecordCipher(std::uint16_t suite, base::ByteView trafficSecret) : suite_(suite) {
  const Hash h = SuiteHash(suite);
  base::Bytes key = ExpandLabel(h, trafficSecret, "key", {}, keySize(suite));
  const base::Bytes iv = ExpandLabel(h, trafficSecret, "iv", {}, 12);
  std::memcpy(iv_, iv.data(), 12);
  enc_ = newContext(suite, key, true);
  dec_ = newContext(suite, key, false);
  OPENSSL_cleanse(key.data(), key.size());
}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

void RecordCipher::nonce(std::uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
}

void RecordCipher::Seal(ContentType type, base::ByteView content, base::Bytes& out) {
  assert(content.size() <= kMaxPlaintext);
  const std::size_t bodyLen = content.size() + 1 + kTagSize;
  const std::size_t at = out.size();
  out.resize(at + kRecordHeaderSize + bodyLen);
  std::uint8_t* hdr = out.data() + at;
  hdr[0] = static_cast<std::uint8_t>(ContentType::kApplicationData);
  hdr[1] = 0x03;
  hdr[2] = 0x03;
  hdr[3] = static_cast<std::uint8_t>(bodyLen >> 8);
  hdr[4] = static_cast<std::uint8_t>(bodyLen);
  std::uint8_t* body = hdr + kRecordHeaderSize;
  const std::uint8_t inner = static_cast<std::uint8_t>(type);
  std::uint8_t n[12];
  nonce(n);
  // Encrypted straight from the caller's bytes into the record: no copy in between.
  int len = 0, typeLen = 0, finalLen = 0;
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, n) != 1 ||
      EVP_EncryptUpdate(enc_, nullptr, &len, hdr, kRecordHeaderSize) != 1 ||
      (!content.empty() && EVP_EncryptUpdate(enc_, body, &len, content.data(),
                                             static_cast<int>(content.size())) != 1) ||
      EVP_EncryptUpdate(enc_, body + content.size(), &typeLen, &inner, 1) != 1 ||
      EVP_EncryptFinal_ex(enc_, body + content.size() + 1, &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + content.size() + 1) !=
          1) {
    std::abort();
  }
  ++seq_;
}

base::Result<RecordCipher::Opened> RecordCipher::Open(base::ByteView header,
                                                      std::span<std::uint8_t> body) {
  if (body.size() < kTagSize + 1) return kRecordMACError;
  const std::size_t clen = body.size() - kTagSize;
  std::uint8_t n[12];
  nonce(n);
  int len = 0;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, body.data() + clen, kTagSize);
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, n) != 1 ||
      EVP_DecryptUpdate(dec_, nullptr, &len, header.data(), static_cast<int>(header.size())) !=
          1 ||
      EVP_DecryptUpdate(dec_, body.data(), &len, body.data(), static_cast<int>(clen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(dec_, body.data() + len, &len) != 1) {
    return kRecordMACError;
  }
  ++seq_;
  // The real type is the last non-zero byte; zeros after it are padding.
  std::size_t end = clen;
  while (end > 0 && body[end - 1] == 0) --end;
  if (end == 0) return kRecordMACError;
  Opened o{static_cast<ContentType>(body[end - 1]), body.subspan(0, end - 1)};
  return o;
}

}  // namespace mirvak::transport::reality
