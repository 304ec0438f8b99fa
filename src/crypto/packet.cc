#include "crypto/packet.h"

#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/chacha20.h"

namespace mirvak::crypto {
namespace detail {

CipherCtx::~CipherCtx() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

CipherCtx& CipherCtx::operator=(CipherCtx&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void CipherCtx::reset(void* ctx) {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  ctx_ = ctx;
}

}  // namespace detail

namespace {

constexpr std::string_view kHPLabel = "qz2 hp";

inline EVP_CIPHER_CTX* raw(const detail::CipherCtx& c) {
  return static_cast<EVP_CIPHER_CTX*>(c.get());
}

[[noreturn]] void cryptoFailure() {
  // The library fails a keyed operation only when it is broken; nothing sound can follow.
  std::abort();
}

// A ChaCha20-Poly1305 context keyed with k for one direction.
detail::CipherCtx aeadCtx(const Key& k, bool encrypt) {
  detail::CipherCtx c;
  c.reset(EVP_CIPHER_CTX_new());
  if (!c.get() || EVP_CipherInit_ex(raw(c), EVP_chacha20_poly1305(), nullptr, k.data(), nullptr,
                                    encrypt ? 1 : 0) != 1) {
    cryptoFailure();
  }
  return c;
}

inline void nonceOf(std::uint64_t pn, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<std::uint8_t>(pn >> (8 * i));
}

inline void putBE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

inline std::uint64_t getBE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// XORs the mask of the packet's sample (the 16 bytes after the header) onto its header.
inline void applyMask(const Key& hp, std::uint8_t* packet) {
  std::uint8_t mask[kHeaderSize];
  chacha20Mask(hp, packet + kHeaderSize, mask);
  for (std::size_t i = 0; i < kHeaderSize; i++) packet[i] ^= mask[i];
}

}  // namespace

Key headerProtectionKey(const Key& aeadKey) {
  static constexpr std::uint8_t kZero[kKeySize] = {};
  base::Bytes out;
  out.reserve(kKeySize + kTagSize);
  noise::aeadSeal(aeadKey, std::numeric_limits<std::uint64_t>::max(), base::AsBytes(kHPLabel),
                  base::ByteView(kZero, sizeof kZero), out);
  Key hp;
  std::memcpy(hp.data(), out.data(), hp.size());
  OPENSSL_cleanse(out.data(), out.size());
  return hp;
}

void maskPN(const Key& hp, base::MutableByteView packet) {
  if (packet.size() < kPacketOverhead) cryptoFailure();  // a caller's bug: no sample
  applyMask(hp, packet.data());
}

base::Result<Keys> newKeys(const noise::CipherState& send, const noise::CipherState& recv) {
  if (!send.HasKey() || !recv.HasKey()) return base::Error::New("missing cipher state");
  Keys k;
  k.send_ = aeadCtx(send.key(), true);
  k.recv_ = aeadCtx(recv.key(), false);
  k.sendHP_ = headerProtectionKey(send.key());
  k.recvHP_ = headerProtectionKey(recv.key());
  return k;
}

Keys::~Keys() {
  OPENSSL_cleanse(sendHP_.data(), sendHP_.size());
  OPENSSL_cleanse(recvHP_.data(), recvHP_.size());
}

void Keys::sealTo(std::uint8_t* p, std::uint64_t pn, const std::uint8_t* plaintext,
                  std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) cryptoFailure();  // no packet is that long
  EVP_CIPHER_CTX* ctx = raw(send_);
  std::uint8_t* body = p + kHeaderSize;
  std::uint8_t nonce[12];
  nonceOf(pn, nonce);
  putBE64(p, pn);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, p, kHeaderSize) != 1 ||
      (n != 0 && EVP_EncryptUpdate(ctx, body, &len, plaintext, static_cast<int>(n)) != 1) ||
      EVP_EncryptFinal_ex(ctx, body + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + n) != 1) {
    cryptoFailure();
  }
  applyMask(sendHP_, p);
}

void Keys::SealInPlace(base::MutableByteView packet, std::uint64_t pn) {
  if (packet.size() < kPacketOverhead) cryptoFailure();  // a caller's bug: no room
  sealTo(packet.data(), pn, packet.data() + kHeaderSize, packet.size() - kPacketOverhead);
}

base::Bytes& Keys::Seal(base::Bytes& buf, std::uint64_t pn, base::ByteView plaintext) {
  const std::size_t at = buf.size();
  buf.resize(at + plaintext.size() + kPacketOverhead);
  sealTo(buf.data() + at, pn, plaintext.data(), plaintext.size());
  return buf;
}

base::Result<Opened> Keys::Open(base::MutableByteView packet) {
  // The library takes lengths as int; nothing that long is a packet.
  if (packet.size() < kPacketOverhead ||
      packet.size() - kPacketOverhead > static_cast<std::size_t>(INT_MAX)) {
    return errPacketAuth;
  }
  std::uint8_t* p = packet.data();
  const std::size_t n = packet.size() - kPacketOverhead;
  std::uint8_t* body = p + kHeaderSize;
  // Decryption overwrites the sample, so keep the header as received to put it back.
  std::uint8_t received[kHeaderSize];
  std::memcpy(received, p, kHeaderSize);
  applyMask(recvHP_, p);
  const std::uint64_t pn = getBE64(p);
  std::uint8_t nonce[12];
  nonceOf(pn, nonce);
  EVP_CIPHER_CTX* ctx = raw(recv_);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &len, p, kHeaderSize) != 1 ||
      (n != 0 && EVP_DecryptUpdate(ctx, body, &len, body, static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, body + n) != 1 ||
      EVP_DecryptFinal_ex(ctx, body + n, &len) != 1) {
    std::memcpy(p, received, kHeaderSize);
    return errPacketAuth;
  }
  return Opened{pn, base::MutableByteView(body, n)};
}

}  // namespace mirvak::crypto
