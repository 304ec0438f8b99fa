#pragma once

// The server's half of the session handshake, without I/O: read a Noise IK message 1, decide
// what the client hello asks for (a new session, or a further path of a known session), and
// write message 2 with the server hello. Lives on the server's loop; no locks.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/key.h"
#include "crypto/packet.h"
#include "session_net/hello.h"

namespace mirvak::server {

using SessionID = std::array<std::uint8_t, session::kSessionIDSize>;
using JoinSecret = std::array<std::uint8_t, session::kJoinSecretSize>;

// Message 1 of IK is at least e (32), the encrypted static key (32 + 16) and an encrypted
// hello of at least 3 bytes (3 + 16): anything shorter cannot be a handshake.
inline constexpr std::size_t kMinMessage1 = 32 + 48 + 3 + 16;
// The largest client hello (version, mode, a 10-byte window, identity, pathKeys and 900 bytes
// of padding) in message 1, with some room: longer first packets are not handshakes.
inline constexpr std::size_t kMaxMessage1 = 32 + 48 + 16 + 1 + 1 + 10 + 48 + 1 + 900 + 64;

// A quick look at a first packet: whether its length can be that of a message 1.
inline bool LooksLikeMessage1(std::size_t n) { return n >= kMinMessage1 && n <= kMaxMessage1; }

// What the responder decided.
enum class HandshakeKind {
  kNew,          // a new session: the caller creates it with `id` and `secret`
  kJoin,         // a further path of the known session `id`
  kUnknownJoin,  // a join naming no session we know: answered with mode 0, nothing created
};

struct HandshakeOutcome {
  HandshakeKind kind = HandshakeKind::kNew;
  base::Bytes reply;                   // message 2, to send on the same connection
  std::shared_ptr<crypto::Keys> keys;  // this handshake's own packet keys (send = to client)
  session::hello clientHello;
  crypto::Key clientKey{};             // the client's static public key
  SessionID id{};
  JoinSecret secret{};
  bool pathKeys = false;               // a join whose path keeps `keys` (else the session's)
};

// Asked for every join hello: whether a live session has this identity and secret and was
// made by the same client key. Compares the secret in constant time.
using JoinCheck =
    std::function<bool(const SessionID& id, const JoinSecret& secret, const crypto::Key& client)>;

// Respond reads message1 with the server's static pair and answers it. A new-session hello
// gets a fresh random identity and secret and the server hello {window, mode 0, id, secret};
// a join hello that `known` accepts gets {window, mode 1, pathKeys as asked}; any other join
// gets a mode-0 hello with an all-zero identity, which the client takes as "server does not
// know this session". window is the per-stream window this server grants (never 0).
// The server hello's padding is a uniformly random 0 to 600 bytes, cut so that the reply is
// at most kMaxReplyFactor times the size of message1: an answer to a packet whose source is
// not proven yet must not make the server an amplifier.
// Fails with "handshake: %w" around the Noise error, or with the hello's decoding error
// ("unsupported peer version", "bad hello"); nothing is sent then.
base::Result<HandshakeOutcome> Respond(const crypto::KeyPair& server, base::ByteView message1,
                                       std::uint64_t window, const JoinCheck& known,
                                       const crypto::RandomSource& random = {});

// The most bytes of reply per byte of message 1.
inline constexpr std::size_t kMaxReplyFactor = 3;
// What Noise adds to the server hello in message 2: the ephemeral and the payload's tag.
inline constexpr std::size_t kMessage2Overhead = 32 + 16;

// Constant-time equality of two byte ranges of the same length.
bool SecretEqual(base::ByteView a, base::ByteView b);

}  // namespace mirvak::server
