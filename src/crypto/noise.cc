/*
 * Runs a two-message key agreement in layers, each built on the one below: one-shot AEAD and
 * BLAKE2s helpers, a key with its nonce counter, a running chaining key and transcript hash, and
 * the message sequence on top. Writing or reading a message mixes each public key and ciphertext
 * into the hash and each Diffie-Hellman result into the chaining key, so both sides must perform
 * the same steps in the same order. The hash also serves as associated data, so any earlier
 * disagreement makes the next keyed decryption fail. After the second message the chaining key is
 * split into two transport keys.
 */
#include "crypto/noise.h"

#include <cassert>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace mirvak::crypto::noise {
namespace {

// HMAC pads its key to this block size, not to the 32-byte digest size.
constexpr std::size_t kBlake2sBlock = 64;
// CipherState refuses to use this counter value; headerProtectionKey in packet.cc seals with it
// under the same transport keys, so a message sent with it would repeat a nonce.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The algorithms, fetched once: an implicit fetch by name on every use costs more than a
// whole BLAKE2s of a handshake message.
const EVP_MD* blake2sMD() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

const EVP_CIPHER* chachaPoly() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// Bytes 0 to 3 stay zero and the counter follows, lowest byte first: n = 0x0102 gives out[4] =
// 0x02, out[5] = 0x01 and zeros elsewhere.
void nonceBytes(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; i++) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// ChaCha20-Poly1305 one-shot in either direction; for decryption tag holds the expected tag.
bool aead(bool encrypt, const Key& k, std::uint64_t n, base::ByteView ad, base::ByteView in,
          std::uint8_t* out, std::uint8_t tag[kTagLen]) {
  std::uint8_t nonce[12];
  nonceBytes(n, nonce);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), chachaPoly(), nullptr, k.data(), nonce,
                                encrypt ? 1 : 0) != 1) {
    return false;
  }
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated but
  // not encrypted. They have to go in before the text.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  // The expected tag must be set before the final call, which does the comparison.
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag) != 1) {
    return false;
  }
  // When decrypting, this is where a wrong tag shows up; by then the unverified plaintext is
  // already in out, so the caller has to discard it on false.
  if (EVP_CipherFinal_ex(ctx.get(), out + in.size(), &len) != 1) return false;
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), tag) != 1) {
    return false;
  }
  return true;
}

}  // namespace

void aeadSeal(const Key& k, std::uint64_t n, base::ByteView ad, base::ByteView plaintext,
              base::Bytes& out) {
  // Existing content of out is kept and the new bytes start at this offset. The resize may move
  // the buffer, so plaintext must not point into out.
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTagLen);
  std::uint8_t tag[kTagLen];
  const bool ok = aead(true, k, n, ad, plaintext, out.data() + at, tag);
  // Sealing fails only if the library is broken (allocation failure); we cannot go on.
  if (!ok) std::abort();
  std::memcpy(out.data() + at + plaintext.size(), tag, kTagLen);
}

base::Error aeadOpen(const Key& k, std::uint64_t n, base::ByteView ad, base::ByteView ciphertext,
                     base::Bytes& out) {
  if (ciphertext.size() < kTagLen) return errDecrypt;
  // The tag is the last 16 bytes: a 48-byte input has a 32-byte body, and a 16-byte input is a
  // valid encryption of nothing.
  const std::size_t body = ciphertext.size() - kTagLen;
  const std::size_t at = out.size();
  out.resize(at + body);
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + body, kTagLen);
  if (!aead(false, k, n, ad, ciphertext.first(body), out.data() + at, tag)) {
    // Wipe before shrinking, because resize only changes the length and would leave
    // unauthenticated plaintext in the buffer's memory.
    OPENSSL_cleanse(out.data() + at, body);
    out.resize(at);
    return errDecrypt;
  }
  return {};
}

Hash blake2s(std::initializer_list<base::ByteView> parts) {
  Hash h{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, blake2sMD(), nullptr) == 1;
  for (const base::ByteView& p : parts) {
    // Once ok is false the later library calls are skipped, so a null context is never used and
    // the failure reaches the single check after the context is freed.
    ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, h.data(), &len) == 1 && len == kHashLen;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
  return h;
}

Hash hmacBlake2s(base::ByteView key, std::initializer_list<base::ByteView> data) {
  // HMAC(K, m) = H((K' ^ opad) || H((K' ^ ipad) || m)) with K' the key padded to one block
  // (hashed first if longer than a block), RFC 2104.
  std::uint8_t block[kBlake2sBlock] = {};
  if (key.size() > kBlake2sBlock) {
    const Hash kh = blake2s({key});
    std::memcpy(block, kh.data(), kh.size());
  } else if (!key.empty()) {
    // A shorter key keeps its zero padding: a 32-byte chaining key fills bytes 0 to 31 and leaves
    // 32 to 63 zero.
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t ipad[kBlake2sBlock], opad[kBlake2sBlock];
  for (std::size_t i = 0; i < kBlake2sBlock; i++) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Hash inner{}, out{};
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, blake2sMD(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ipad, sizeof ipad) == 1;
  for (const base::ByteView& d : data) ok = ok && EVP_DigestUpdate(ctx, d.data(), d.size()) == 1;
  // The same context is initialised again for the outer hash once the inner digest has been taken
  // out.
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1 &&
       EVP_DigestInit_ex(ctx, blake2sMD(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx, opad, sizeof opad) == 1 &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  OPENSSL_cleanse(inner.data(), inner.size());
  if (!ok) std::abort();
  return out;
}

// Extracts temp from ck and ikm, then expands it: out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1
// || 0x02). MixKey passes the same object as ck and out1, which works because ck is not read after
// temp is computed.
void hkdf2(const Hash& ck, base::ByteView ikm, Hash& out1, Hash& out2) {
  Hash temp = hmacBlake2s(ck, {ikm});
  const std::uint8_t one = 1, two = 2;
  out1 = hmacBlake2s(temp, {base::ByteView(&one, 1)});
  out2 = hmacBlake2s(temp, {out1, base::ByteView(&two, 1)});
  OPENSSL_cleanse(temp.data(), temp.size());
}

// --- CipherState ---

CipherState::~CipherState() { OPENSSL_cleanse(k_.data(), k_.size()); }

// The counter restarts at zero, so k must be a key not yet used for sealing; otherwise nonces
// would repeat under it.
void CipherState::InitializeKey(const Key& k) {
  k_ = k;
  hasKey_ = true;
  n_ = 0;
}

base::Error CipherState::EncryptWithAd(base::ByteView ad, base::ByteView plaintext,
                                       base::Bytes& out) {
  if (!hasKey_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  // Checked before sealing, so the last counter value used is 2^64-2 and the increment cannot wrap
  // to zero.
  if (n_ == kMaxNonce) return errNonceExhausted;
  aeadSeal(k_, n_, ad, plaintext, out);
  n_++;
  return {};
}

base::Error CipherState::DecryptWithAd(base::ByteView ad, base::ByteView ciphertext,
                                       base::Bytes& out) {
  if (!hasKey_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (n_ == kMaxNonce) return errNonceExhausted;
  // The counter moves only after a successful open, so a rejected message does not put this side
  // out of step with the sender.
  if (base::Error err = aeadOpen(k_, n_, ad, ciphertext, out)) return err;
  n_++;
  return {};
}

// --- SymmetricState ---

SymmetricState::~SymmetricState() {
  OPENSSL_cleanse(ck_.data(), ck_.size());
  OPENSSL_cleanse(h_.data(), h_.size());
}

void SymmetricState::InitializeSymmetric(std::string_view protocolName) {
  const base::ByteView name = base::AsBytes(protocolName);
  // A name of up to 32 bytes is zero-padded, a longer one hashed. kProtocolName has 33 characters,
  // so it takes the hashing branch.
  if (name.size() <= kHashLen) {
    h_.fill(0);
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = blake2s({name});
  }
  ck_ = h_;
  cs_ = CipherState();
}

// Replaces the chaining key and installs a fresh cipher key with nonce 0. Since each
// Diffie-Hellman step does this, the encrypted static key and the payload of message 1 are both
// sealed at nonce 0, but under different keys.
void SymmetricState::MixKey(base::ByteView ikm) {
  Hash tempK;
  hkdf2(ck_, ikm, ck_, tempK);
  Key k;
  std::memcpy(k.data(), tempK.data(), k.size());
  cs_.InitializeKey(k);
  OPENSSL_cleanse(tempK.data(), tempK.size());
  OPENSSL_cleanse(k.data(), k.size());
}

void SymmetricState::MixHash(base::ByteView data) { h_ = blake2s({h_, data}); }

base::Error SymmetricState::EncryptAndHash(base::ByteView plaintext, base::Bytes& out) {
  // Remember where the new output starts, so that only this ciphertext is hashed and not what out
  // held before.
  const std::size_t at = out.size();
  if (base::Error err = cs_.EncryptWithAd(h_, plaintext, out)) return err;
  MixHash(base::ByteView(out).subspan(at));
  return {};
}

base::Error SymmetricState::DecryptAndHash(base::ByteView ciphertext, base::Bytes& out) {
  if (base::Error err = cs_.DecryptWithAd(h_, ciphertext, out)) return err;
  // The ciphertext is hashed, not the plaintext, to match what EncryptAndHash did on the other
  // side; a failed decryption leaves h_ as it was.
  MixHash(ciphertext);
  return {};
}

// Derives both keys from the final chaining key with empty input material. Both sides get the same
// c1 and c2 in the same order, so each must pick its sending state by its role.
void SymmetricState::Split(CipherState& c1, CipherState& c2) const {
  Hash t1, t2;
  hkdf2(ck_, {}, t1, t2);
  Key k1, k2;
  std::memcpy(k1.data(), t1.data(), k1.size());
  std::memcpy(k2.data(), t2.data(), k2.size());
  c1.InitializeKey(k1);
  c2.InitializeKey(k2);
  OPENSSL_cleanse(t1.data(), t1.size());
  OPENSSL_cleanse(t2.data(), t2.size());
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
}

// --- HandshakeState (IK) ---

base::Result<HandshakeState> HandshakeState::Initialize(const HandshakeConfig& config) {
  HandshakeState hs;
  hs.initiator_ = config.Initiator;
  hs.s_ = config.StaticKeypair;
  hs.rs_ = config.PeerStatic;
  hs.random_ = config.Random;
  // Must come before the pre-message step below, which dereferences the peer's key for an
  // initiator.
  if (hs.initiator_ && !hs.rs_) return errBadKey;
  hs.ss_.InitializeSymmetric(kProtocolName);
  // Both sides must supply the same prologue, even if empty; a difference changes h_ and the first
  // encrypted field fails to authenticate.
  hs.ss_.MixHash(config.Prologue);
  // Pre-message "<- s": the responder's static key.
  hs.ss_.MixHash(hs.initiator_ ? base::ByteView(*hs.rs_) : base::ByteView(hs.s_.Public));
  return hs;
}

HandshakeState::~HandshakeState() {
  OPENSSL_cleanse(s_.Private.data(), s_.Private.size());
  OPENSSL_cleanse(e_.Private.data(), e_.Private.size());
}

base::Error HandshakeState::mixDH(const Key& priv, const Key& pub) {
  Key shared;
  if (base::Error err = X25519(priv, pub, shared)) return err;
  ss_.MixKey(shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  return {};
}

base::Error HandshakeState::WriteMessage(base::ByteView payload, base::Bytes& out) {
  // The initiator writes message 1 (step 0), the responder message 2 (step 1).
  if (step_ != (initiator_ ? 0 : 1)) return errOutOfTurn;
  const std::size_t at = out.size();
  base::Result<KeyPair> e = GenerateKeyPair(random_);
  // Nothing has been mixed yet, so a failure here leaves the handshake state and step_ unchanged.
  if (!e) return e.error();
  e_ = *e;
  OPENSSL_cleanse(e->Private.data(), e->Private.size());
  out.insert(out.end(), e_.Public.begin(), e_.Public.end());
  ss_.MixHash(e_.Public);
  base::Error err;
  if (initiator_) {
    // -> e, es, s, ss
    err = mixDH(e_.Private, *rs_);
    if (!err) err = ss_.EncryptAndHash(s_.Public, out);
    if (!err) err = mixDH(s_.Private, *rs_);
  } else {
    // <- e, ee, se
    err = mixDH(e_.Private, *re_);
    if (!err) err = mixDH(e_.Private, *rs_);
  }
  if (!err) err = ss_.EncryptAndHash(payload, out);
  // Only this message's bytes count, not earlier content of out. Message 1 carries 32 + 48 + 16 =
  // 96 bytes besides its payload, leaving room for 65439; message 2 carries 48.
  if (!err && out.size() - at > kMaxMessage) err = errMessageTooLong;
  if (err) {
    // The hash and chaining key may already have advanced and cannot be rolled back, so the
    // partial output is dropped and the handshake ends.
    out.resize(at);
    step_ = -1;
    return err;
  }
  step_++;
  // The responder gets here by writing message 2; the initiator reaches step 2 in ReadMessage.
  if (step_ == 2) ss_.Split(c1_, c2_);
  return {};
}

base::Error HandshakeState::ReadMessage(base::ByteView message, base::Bytes& payload) {
  if (step_ != (initiator_ ? 1 : 0)) return errOutOfTurn;
  const std::size_t at = payload.size();
  // The lambda lets each check return early while the cleanup after it runs for every failure.
  base::Error err = [&]() -> base::Error {
    if (message.size() > kMaxMessage) return errMessageTooLong;
    if (message.size() < kKeySize) return errShortMessage;
    Key re;
    std::memcpy(re.data(), message.data(), re.size());
    re_ = re;
    ss_.MixHash(re);
    message = message.subspan(kKeySize);
    if (!initiator_) {
      // -> e, es, s, ss
      if (base::Error e = mixDH(s_.Private, *re_)) return e;
      // The es step has just set a key, so the static key arrives as 32 + 16 = 48 bytes, and
      // decrypting it yields the 32 bytes copied below.
      const std::size_t sLen = kKeySize + (ss_.HasKey() ? kTagLen : 0);
      if (message.size() < sLen) return errShortMessage;
      base::Bytes rs;
      if (base::Error e = ss_.DecryptAndHash(message.first(sLen), rs)) return e;
      Key k;
      std::memcpy(k.data(), rs.data(), k.size());
      rs_ = k;
      message = message.subspan(sLen);
      // The payload's key now also depends on the initiator's static private key, so its tag
      // verifies only if the sender could compute this same shared secret.
      if (base::Error e = mixDH(s_.Private, *rs_)) return e;
    } else {
      // <- e, ee, se
      if (base::Error e = mixDH(e_.Private, *re_)) return e;
      // Mirrors the responder's second step with the key halves swapped: its ephemeral private
      // with our static public gives the same secret as our static private with its ephemeral
      // public.
      if (base::Error e = mixDH(s_.Private, *re_)) return e;
    }
    // Reports a truncated message as too short; aeadOpen would call it an authentication failure.
    if (ss_.HasKey() && message.size() < kTagLen) return errShortMessage;
    return ss_.DecryptAndHash(message, payload);
  }();
  if (err) {
    payload.resize(at);
    step_ = -1;
    return err;
  }
  step_++;
  if (step_ == 2) ss_.Split(c1_, c2_);
  return {};
}

}  // namespace mirvak::crypto::noise
