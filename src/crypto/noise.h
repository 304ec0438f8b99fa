#pragma once

// The Noise protocol framework pieces for Noise_IK_25519_ChaChaPoly_BLAKE2s: the cipher
// state (ChaCha20-Poly1305 with the Noise nonce: 4 zero bytes then the 64-bit counter
// little-endian), the symmetric state (BLAKE2s, HKDF over HMAC-BLAKE2s) and the handshake
// state for the IK pattern:
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se
// All primitives come from OpenSSL 3. Objects here are single-owner values, not thread-safe;
// their secrets are wiped when they are destroyed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/key.h"

namespace mirvak::crypto::noise {

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxMessage = 65535;

using Hash = std::array<std::uint8_t, kHashLen>;

// Errors of the Noise layer.
inline const base::Error errDecrypt = base::Error::New("noise: message authentication failed");
inline const base::Error errShortMessage = base::Error::New("noise: message too short");
inline const base::Error errMessageTooLong = base::Error::New("noise: message too long");
inline const base::Error errNonceExhausted = base::Error::New("noise: nonce exhausted");
inline const base::Error errBadKey = base::Error::New("noise: bad public key");
inline const base::Error errOutOfTurn = base::Error::New("noise: message out of turn");

// ChaCha20-Poly1305 with the Noise nonce of counter n (RFC 8439 AEAD). Appends the
// ciphertext and tag to out. One-shot: sets up a context per call (handshake use only).
void aeadSeal(const Key& k, std::uint64_t n, base::ByteView ad, base::ByteView plaintext,
              base::Bytes& out);
// Appends the plaintext to out; errDecrypt when the tag does not match (out unchanged).
[[nodiscard]] base::Error aeadOpen(const Key& k, std::uint64_t n, base::ByteView ad,
                                   base::ByteView ciphertext, base::Bytes& out);

// BLAKE2s-256 of the concatenation of the parts.
Hash blake2s(std::initializer_list<base::ByteView> parts);
// HMAC-BLAKE2s (RFC 2104, block size 64).
Hash hmacBlake2s(base::ByteView key, std::initializer_list<base::ByteView> data);
// HKDF of the Noise framework: two outputs from chaining key ck and input key material.
void hkdf2(const Hash& ck, base::ByteView ikm, Hash& out1, Hash& out2);

// CipherState: a key (possibly none) and the nonce counter.
class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  void InitializeKey(const Key& k);
  bool HasKey() const { return hasKey_; }
  void SetNonce(std::uint64_t n) { n_ = n; }
  std::uint64_t Nonce() const { return n_; }
  // The key; meaningful only when HasKey.
  const Key& key() const { return k_; }

  // Appends ENCRYPT(k, n++, ad, plaintext) to out, or the plaintext itself when there is no
  // key. errNonceExhausted once the counter reaches 2^64-1 (reserved).
  [[nodiscard]] base::Error EncryptWithAd(base::ByteView ad, base::ByteView plaintext,
                                          base::Bytes& out);
  // Appends the plaintext to out. errDecrypt on a bad tag; the nonce then stays unchanged.
  [[nodiscard]] base::Error DecryptWithAd(base::ByteView ad, base::ByteView ciphertext,
                                          base::Bytes& out);

 private:
  Key k_{};
  bool hasKey_ = false;
  std::uint64_t n_ = 0;
};

// SymmetricState: chaining key ck, handshake hash h and a cipher state.
class SymmetricState {
 public:
  ~SymmetricState();
  void InitializeSymmetric(std::string_view protocolName);
  void MixKey(base::ByteView ikm);
  void MixHash(base::ByteView data);
  const Hash& GetHandshakeHash() const { return h_; }
  bool HasKey() const { return cs_.HasKey(); }
  [[nodiscard]] base::Error EncryptAndHash(base::ByteView plaintext, base::Bytes& out);
  [[nodiscard]] base::Error DecryptAndHash(base::ByteView ciphertext, base::Bytes& out);
  // The two transport cipher states: initiator to responder, then responder to initiator.
  void Split(CipherState& c1, CipherState& c2) const;

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cs_;
};

// What a handshake state is set up with.
struct HandshakeConfig {
  bool Initiator = false;
  base::ByteView Prologue;
  KeyPair StaticKeypair;
  // The peer's static key known in advance: required for the initiator (IK pre-message).
  std::optional<Key> PeerStatic;
  // Source of the ephemeral key; empty means the system's secure random source.
  RandomSource Random;
};

// HandshakeState of IK. Messages alternate: the initiator writes message 1, the responder
// reads it and writes message 2, the initiator reads message 2. After the last message
// Complete() is true and CipherStates() gives the transport cipher states.
class HandshakeState {
 public:
  // Fails with errBadKey when an initiator has no peer static key.
  static base::Result<HandshakeState> Initialize(const HandshakeConfig& config);
  ~HandshakeState();
  HandshakeState(const HandshakeState&) = default;
  HandshakeState& operator=(const HandshakeState&) = default;
  HandshakeState(HandshakeState&&) = default;
  HandshakeState& operator=(HandshakeState&&) = default;

  // Appends the next message with the payload to out. errOutOfTurn when it is not this
  // side's turn; errMessageTooLong when the message would exceed 65535 bytes.
  [[nodiscard]] base::Error WriteMessage(base::ByteView payload, base::Bytes& out);
  // Reads the peer's next message and appends its payload to payload. Errors: errOutOfTurn,
  // errShortMessage, errMessageTooLong, errDecrypt, errBadKey. After a failure the state is
  // spent: no further message can be processed.
  [[nodiscard]] base::Error ReadMessage(base::ByteView message, base::Bytes& payload);

  bool Complete() const { return step_ == 2; }
  const Hash& GetHandshakeHash() const { return ss_.GetHandshakeHash(); }
  // The peer's static key: known from the start for the initiator, after message 1 for the
  // responder.
  const std::optional<Key>& PeerStatic() const { return rs_; }
  // The transport cipher states (initiator to responder, responder to initiator); empty
  // until Complete.
  const CipherState& C1() const { return c1_; }
  const CipherState& C2() const { return c2_; }

 private:
  HandshakeState() = default;
  [[nodiscard]] base::Error mixDH(const Key& priv, const Key& pub);

  SymmetricState ss_;
  bool initiator_ = false;
  KeyPair s_;
  KeyPair e_;
  std::optional<Key> rs_;
  std::optional<Key> re_;
  RandomSource random_;
  int step_ = 0;  // messages processed: 0, 1, 2; -1 after a failure
  CipherState c1_, c2_;
};

}  // namespace mirvak::crypto::noise
