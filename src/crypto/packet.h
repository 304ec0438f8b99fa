#pragma once

// Packet protection. A packet on the wire is
//   offset 0, 8 bytes: packet number, big-endian, XOR-masked
//   offset 8, n bytes: ChaCha20-Poly1305 ciphertext of the n-byte plaintext
//   offset 8+n, 16 bytes: Poly1305 tag
// The AEAD nonce is the Noise nonce of the packet number (4 zero bytes, then the number
// little-endian), the associated data the 8 unmasked header bytes. The header mask is the
// ChaCha20 header protection of QUIC (RFC 9001 section 5.4.4): the 16 bytes after the header
// are the sample (4-byte little-endian block counter, 12-byte nonce), and the first 8
// keystream bytes under the direction's header-protection key are XORed onto the header.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/key.h"
#include "crypto/noise.h"

namespace mirvak::crypto {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kTagSize = 16;
// Every packet is its plaintext plus this many bytes; the smallest packet is this long.
inline constexpr std::size_t kPacketOverhead = kHeaderSize + kTagSize;

// Every failure of Open.
inline const base::Error errPacketAuth = base::Error::New("packet authentication failed");

// What Open gives back: the packet number and the plaintext, a view into the opened packet
// (offset 8, packet length - 24 bytes), valid as long as the packet buffer is.
struct Opened {
  std::uint64_t PN = 0;
  base::MutableByteView Plaintext;
};

namespace detail {
// A keyed cipher context (an OpenSSL EVP_CIPHER_CTX set up once); owns it.
class CipherCtx {
 public:
  CipherCtx() = default;
  ~CipherCtx();
  CipherCtx(CipherCtx&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  CipherCtx& operator=(CipherCtx&& other) noexcept;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  void* get() const { return ctx_; }
  void reset(void* ctx);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX*
};

// How a packet's nonce is set on the keyed context: by the cheap nonce parameter where the
// library gives the same bytes with it as with a full re-initialisation (checked once per
// process), else by re-initialising. For tests: allowParamNonce(false) forces the full path
// (process-wide, not thread-safe: call before sealing); paramNonceInUse tells which is used.
void allowParamNonce(bool allow);
bool paramNonceInUse();
}  // namespace detail

// Keys: the packet keys of one session (or of one separately keyed path). `send` seals this
// side's packets, `recv` opens the peer's; sendHP/recvHP are the header-protection keys.
// The AEAD contexts are keyed once here; sealing or opening a packet only sets the nonce,
// and allocates nothing.
//
// Threads: Seal touches only the send contexts and Open only the recv contexts, so one
// thread may seal while another opens. Each direction has a context per lane: the session's
// loop uses Lane::kLoop, the process's seal or open worker Lane::kWorker, so the loop and a
// worker may use the same Keys at once. Two Seals (or two Opens) on the same Keys and lane
// at once are not allowed. Move-only.
enum class Lane { kLoop, kWorker };

class Keys {
 public:
  Keys(Keys&&) noexcept = default;
  Keys& operator=(Keys&&) noexcept = default;
  ~Keys();

  // Appends one packet (header, ciphertext, tag: plaintext.size() + 24 bytes) for packet
  // number pn to buf and returns buf. plaintext must not point into buf. Allocates only if
  // buf must grow.
  base::Bytes& Seal(base::Bytes& buf, std::uint64_t pn, base::ByteView plaintext);

  // Seals in place: packet holds 8 bytes of room for the header, then the plaintext, then
  // 16 bytes of room for the tag (packet.size() >= 24; a smaller view is a programming error
  // that aborts the process). Writes the masked header,
  // encrypts the plaintext where it is and writes the tag.
  void SealInPlace(base::MutableByteView packet, std::uint64_t pn, Lane lane = Lane::kLoop);

  // Checks and decrypts a packet in place. Fails with errPacketAuth when the packet is
  // shorter than 24 bytes or does not authenticate; the 8 header bytes are then as received
  // and the bytes after them are unspecified (do not try the buffer with other keys).
  base::Result<Opened> Open(base::MutableByteView packet, Lane lane = Lane::kLoop);

  const Key& sendHP() const { return sendHP_; }
  const Key& recvHP() const { return recvHP_; }

 private:
  friend base::Result<Keys> newKeys(const noise::CipherState& send,
                                    const noise::CipherState& recv);
  Keys() = default;
  // Writes the packet for pn at p; the plaintext is at plaintext (p + 8 when in place).
  void sealTo(std::uint8_t* p, std::uint64_t pn, const std::uint8_t* plaintext, std::size_t n,
              Lane lane);

  detail::CipherCtx send_, recv_;  // ChaCha20-Poly1305, keyed once
  detail::CipherCtx sendW_, recvW_;  // the same keys, for the worker lane
  Key sendHP_{}, recvHP_{};
};

// newKeys builds Keys from two transport cipher states: send seals this side's packets,
// recv opens the peer's (the client passes initiator-to-responder first). Only the keys are
// used, never the states' counters. A state without a key fails with "missing cipher state".
base::Result<Keys> newKeys(const noise::CipherState& send, const noise::CipherState& recv);

// The header-protection key of a direction: the first 32 bytes of the direction's AEAD
// encryption of 32 zero bytes under Noise nonce 2^64-1 with associated data "qz2 hp".
Key headerProtectionKey(const Key& aeadKey);

// maskPN XORs the header mask onto the first 8 bytes of packet in place; packet must be at
// least 24 bytes (a shorter one is a programming error that aborts the process). Applying it
// twice restores the packet.
void maskPN(const Key& hp, base::MutableByteView packet);

}  // namespace mirvak::crypto
