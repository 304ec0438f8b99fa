#pragma once

// The session handshake's cryptography: Noise_IK_25519_ChaChaPoly_BLAKE2s with the prologue
// "qz2\0ik". The client (initiator) knows the server's static key in advance; message 1
// carries the client's static key and hello, message 2 the server's hello. Both sides end
// with one pair of packet Keys.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/key.h"
#include "crypto/noise.h"
#include "crypto/packet.h"

namespace mirvak::crypto {

// The 6-byte prologue: "qz2", a zero byte, "ik".
inline constexpr std::string_view kPrologue{"qz2\0ik", 6};

struct ClientStart;
base::Result<ClientStart> NewClientHandshake(base::ByteView staticPrivate,
                                             base::ByteView staticPublic,
                                             base::ByteView serverPublic,
                                             base::ByteView payload,
                                             const RandomSource& random = {});

// ClientHandshake holds the initiator state between sending message 1 and reading the
// reply. Used once; single-owner, not thread-safe.
class ClientHandshake {
 public:
  // What Finish gives back: the packet keys (send = client to server) and the server's
  // payload (its hello).
  struct Result {
    Keys keys;
    base::Bytes payload;
  };

  // Reads message 2, which must complete the handshake, and builds the Keys. Failures:
  // "handshake: %w" around the Noise layer's error; "handshake: not complete"; the errors of
  // newKeys. Call at most once.
  base::Result<Result> Finish(base::ByteView reply);

  // The handshake hash once finished (for tests and channel binding).
  const noise::Hash& HandshakeHash() const { return hs_.GetHandshakeHash(); }

 private:
  friend base::Result<ClientStart> NewClientHandshake(base::ByteView, base::ByteView,
                                                      base::ByteView, base::ByteView,
                                                      const RandomSource&);
  explicit ClientHandshake(noise::HandshakeState hs) : hs_(std::move(hs)) {}
  noise::HandshakeState hs_;
};

// What NewClientHandshake gives back: the state to Finish and message 1 to send.
struct ClientStart {
  ClientHandshake hs;
  base::Bytes message;
};

// NewClientHandshake sets up an initiator with the client's static pair, the server's static
// public key and the prologue, draws a fresh ephemeral key (from random, or the system's
// secure source when random is empty) and writes message 1 with the payload. Keys must be
// 32 bytes ("private key must be 32 bytes, got %d", "key must be 32 bytes, got %d"); errors
// of the Noise layer are returned unchanged.
// (declared above)

// ServerHandshake is the responder side, for the server role: it reads message 1, exposes
// the client's static key and hello so the caller can decide, and writes message 2.
// Single-owner, not thread-safe.
class ServerHandshake {
 public:
  struct Reply {
    base::Bytes message;  // message 2, to send to the client
    Keys keys;            // send = server to client
  };

  // Reads message 1 with the server's static pair. Failures: "handshake: %w" around the
  // Noise layer's error.
  static base::Result<ServerHandshake> Accept(const KeyPair& serverStatic,
                                              base::ByteView message1,
                                              const RandomSource& random = {});

  // The client's static public key, authenticated by message 1.
  const Key& ClientStatic() const { return *hs_.PeerStatic(); }
  // The client's payload (its hello).
  const base::Bytes& Payload() const { return payload_; }

  // Writes message 2 with payload and builds the Keys. Call at most once.
  base::Result<Reply> Respond(base::ByteView payload);

  const noise::Hash& HandshakeHash() const { return hs_.GetHandshakeHash(); }

 private:
  ServerHandshake(noise::HandshakeState hs, base::Bytes payload)
      : hs_(std::move(hs)), payload_(std::move(payload)) {}
  noise::HandshakeState hs_;
  base::Bytes payload_;
};

}  // namespace mirvak::crypto
