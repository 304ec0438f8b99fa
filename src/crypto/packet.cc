#include "crypto/packet.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

// Setting a packet's nonce. A full re-initialisation of the keyed context costs a third of
// the library's per-packet work on top of the cipher itself (in OpenSSL 3.0 it queries the
// IV length through the parameter machinery and rebuilds the state); the AEAD's "fixed IV"
// parameter, which for ChaCha20-Poly1305 is the whole 12-byte nonce, sets only the nonce, and
// the context's message state is already reset by the Final of the previous packet. Whether
// that holds for the library at hand is checked once per process (paramNonceWorks): it
// must give the same bytes as a full re-initialisation, also after a failed open, or every
// packet takes the full path.
std::atomic<bool> gParamNonceAllowed{true};

bool setNonceParam(EVP_CIPHER_CTX* ctx, std::uint8_t nonce[12]) {
  OSSL_PARAM p[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce, 12),
      OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, p) == 1;
}

bool setNonce(EVP_CIPHER_CTX* ctx, std::uint8_t nonce[12], bool param, bool encrypt) {
  if (param) return setNonceParam(ctx, nonce);
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt ? 1 : 0) == 1;
}

bool getTag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                     OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, p) == 1;
}

bool setTag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                     OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, p) == 1;
}

// One AEAD operation on a keyed context: ad (8 bytes), n bytes from in to out, the tag at
// tag (written when sealing, checked when opening). False when opening fails.
bool aeadOp(EVP_CIPHER_CTX* ctx, bool encrypt, bool param, std::uint64_t pn,
            const std::uint8_t* ad, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
            std::uint8_t* tag) {
  std::uint8_t nonce[12];
  nonceOf(pn, nonce);
  int len = 0;
  if (!encrypt && param) {
    // Opening: the expected tag goes in with the nonce, in one call.
    OSSL_PARAM p[3] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce, 12),
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(ctx, p) != 1) return false;
  } else if (!setNonce(ctx, nonce, param, encrypt) || (!encrypt && !setTag(ctx, tag))) {
    return false;
  }
  if (EVP_CipherUpdate(ctx, nullptr, &len, ad, 8) != 1) return false;
  if (n != 0 && EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
  if (encrypt) {
    return EVP_CipherFinal_ex(ctx, out + n, &len) == 1 && getTag(ctx, tag);
  }
  return EVP_CipherFinal_ex(ctx, out + n, &len) == 1;
}

// Whether the nonce parameter does what a full re-initialisation does with this library:
// a run of packets of several lengths sealed both ways gives the same bytes, their opening
// with the parameter works, and a forged packet in between neither opens nor disturbs the
// next one.
bool paramNonceWorks() {
  Key k;
  for (std::size_t i = 0; i < k.size(); i++) k[i] = static_cast<std::uint8_t>(i * 13 + 5);
  detail::CipherCtx full = aeadCtx(k, true), fast = aeadCtx(k, true), open = aeadCtx(k, false);
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 300, 1326};
  std::uint8_t ad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t in[1326], a[1326 + 16], b[1326 + 16], c[1326 + 16];
  for (std::size_t i = 0; i < sizeof in; i++) in[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::uint64_t pn = 0x0102030405060708ull;
  for (std::size_t n : sizes) {
    pn += 0x1001;
    ad[0] = static_cast<std::uint8_t>(n);
    if (!aeadOp(raw(full), true, false, pn, ad, in, a, n, a + n) ||
        !aeadOp(raw(fast), true, true, pn, ad, in, b, n, b + n) ||
        std::memcmp(a, b, n + 16) != 0) {
      return false;
    }
    // A forged copy first (last tag byte flipped): it must fail, and the genuine one open.
    std::memcpy(c, b, n + 16);
    c[n + 15] ^= 1;
    std::uint8_t plain[1326];
    if (aeadOp(raw(open), false, true, pn, ad, c, plain, n, c + n)) return false;
    if (!aeadOp(raw(open), false, true, pn, ad, b, plain, n, b + n) ||
        std::memcmp(plain, in, n) != 0) {
      return false;
    }
  }
  return true;
}

bool useParamNonce() {
  static const bool works = paramNonceWorks();
  return works && gParamNonceAllowed.load(std::memory_order_relaxed);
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

namespace detail {
void allowParamNonce(bool allow) { gParamNonceAllowed.store(allow, std::memory_order_relaxed); }
bool paramNonceInUse() { return useParamNonce(); }
}  // namespace detail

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
  k.sendW_ = aeadCtx(send.key(), true);
  k.recvW_ = aeadCtx(recv.key(), false);
  k.sendHP_ = headerProtectionKey(send.key());
  k.recvHP_ = headerProtectionKey(recv.key());
  return k;
}

Keys::~Keys() {
  OPENSSL_cleanse(sendHP_.data(), sendHP_.size());
  OPENSSL_cleanse(recvHP_.data(), recvHP_.size());
}

void Keys::sealTo(std::uint8_t* p, std::uint64_t pn, const std::uint8_t* plaintext,
                  std::size_t n, Lane lane) {
  if (n > static_cast<std::size_t>(INT_MAX)) cryptoFailure();  // no packet is that long
  std::uint8_t* body = p + kHeaderSize;
  putBE64(p, pn);
  if (!aeadOp(raw(lane == Lane::kWorker ? sendW_ : send_), true, useParamNonce(), pn, p, plaintext, body, n, body + n)) {
    cryptoFailure();
  }
  applyMask(sendHP_, p);
}

void Keys::SealInPlace(base::MutableByteView packet, std::uint64_t pn, Lane lane) {
  if (packet.size() < kPacketOverhead) cryptoFailure();  // a caller's bug: no room
  sealTo(packet.data(), pn, packet.data() + kHeaderSize, packet.size() - kPacketOverhead,
         lane);
}

base::Bytes& Keys::Seal(base::Bytes& buf, std::uint64_t pn, base::ByteView plaintext) {
  const std::size_t at = buf.size();
  buf.resize(at + plaintext.size() + kPacketOverhead);
  sealTo(buf.data() + at, pn, plaintext.data(), plaintext.size(), Lane::kLoop);
  return buf;
}

base::Result<Opened> Keys::Open(base::MutableByteView packet, Lane lane) {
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
  if (!aeadOp(raw(lane == Lane::kWorker ? recvW_ : recv_), false, useParamNonce(), pn, p, body, body, n, body + n)) {
    std::memcpy(p, received, kHeaderSize);
    return errPacketAuth;
  }
  return Opened{pn, base::MutableByteView(body, n)};
}

}  // namespace mirvak::crypto
