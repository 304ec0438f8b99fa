#pragma once

// The client side of the session handshake: one Noise IK exchange per connection
// (clientHandshake), a race of several UDP flows to one endpoint (raceHandshake), and
// ClientMulti, which races every dial of the dial list at once and turns the first accepted
// handshake into a running client session (a Driver with its first path, a keeper per dial
// and the resume watchdog).
//
// Everything runs as coroutines on the caller's loop. A Context bounds each operation; its
// cancellation stops the handshakes it covers.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/key.h"
#include "session_net/context.h"
#include "session_net/dial.h"
#include "session_net/hello.h"
#include "session/session.h"
#include "transport/conn.h"

namespace mirvak::crypto {
class Keys;
}
namespace mirvak::transport {
class Dialer;
}

namespace mirvak::session {

class Driver;

inline const base::Error kNoTransports = base::Error::New("no transports");
inline const base::Error kRefused = base::Error::New("server refused a new session");
// A dial of the list without a dialer.
inline const base::Error kNoDialer = base::Error::New("no dialer");

// Retransmission interval of message 1 on a datagram connection (doubles after each try).
inline constexpr base::Duration kFirstRetransmit = std::chrono::milliseconds(500);
// Gaps between the attempts of a UDP race: while fewer than F have started, then after.
inline constexpr base::Duration kRaceStartGap = std::chrono::milliseconds(300);
inline constexpr base::Duration kRaceReplaceGap = std::chrono::seconds(1);
// How long the attempts of a finished race may still complete before they are cancelled.
inline constexpr base::Duration kRaceLinger = std::chrono::seconds(2);

// d × (0.6 + 0.8 u), u uniform in [0, 1) from cfg.Rand (the process's generator when empty).
base::Duration jitter(const Config& cfg, base::Duration d);

// The outcome of one completed handshake: the connection (deadline cleared), the packet
// keys and the server's hello.
struct handshakeResult {
  std::unique_ptr<transport::Conn> conn;
  std::shared_ptr<crypto::Keys> keys;
  hello sh;
};

// Dials, sends message 1 with the client hello ch and reads the server's reply, all within
// cfg.HandshakeTimeout (and ctx). The dialer must outlive the awaitable; the other arguments
// are copied. A dial error is returned unchanged; any later failure
// closes the connection and returns that step's error. Errors caused by the context ending
// wrap its error (ContextEnded tells them).
asio::awaitable<base::Result<handshakeResult>> clientHandshake(Context ctx,
                                                               const transport::Dialer& dialer,
                                                               crypto::Key serverPub,
                                                               crypto::KeyPair staticKeys, hello ch,
                                                               Config cfg);

// Sends message 1 and waits for one reply packet. Stream kind: written once, read once, under
// ctx's deadline. Datagram kind: written again after a jittered interval that starts at
// 500 ms and doubles, until a reply arrives or ctx ends ("handshake: no reply: %w" or
// "handshake: %w" around ctx's error). On the datagram kind, when valid is given, a datagram
// it refuses is dropped and the reads go on (anyone on the path can send a datagram, and the
// server's first session packet overtakes a lost reply): only a datagram it accepts is the
// reply. The stream kind carries only what the server wrote, so its one reply is returned.
asio::awaitable<base::Result<base::Bytes>> exchange(
    Context ctx, transport::Conn& conn, base::ByteView message1, const Config& cfg,
    const std::function<bool(base::ByteView)>& valid = {});

// One dial's race: a single clientHandshake unless the dialer is a Racer with more than one
// flow; then new flows start every jittered 300 ms until F are trying, after that the oldest
// is replaced every jittered second, for at most cfg.HandshakeTimeout. The first success wins;
// handshakes that complete later are closed (after a CLOSE "unused" for a new-session hello).
// Fails with "handshake: no reply on %d flows: %w" when the race runs out of time, or with
// the first error that is not a context's.
asio::awaitable<base::Result<handshakeResult>> raceHandshake(
    Context ctx, std::shared_ptr<const transport::Dialer> dialer, crypto::Key serverPub,
    crypto::KeyPair staticKeys, hello ch, Config cfg);

// Tells the server that a completed new-session handshake is not used (a CLOSE frame, code 0,
// reason "unused", sealed with keys as packet number 0, written once) and closes conn.
asio::awaitable<void> closeUnused(std::unique_ptr<transport::Conn> conn, crypto::Keys& keys);

// Races a handshake over every dial and returns the running client session built on the
// first that the server accepts as a new session. cfg gets its defaults here. On failure
// nothing is left open and the error is "no transports", or every dial's "%s: %w" (label,
// error) joined one per line in the order they failed. Must be awaited on ctx's loop.
asio::awaitable<base::Result<std::shared_ptr<Driver>>> ClientMulti(Context ctx,
                                                                   std::vector<Dial> dials,
                                                                   crypto::Key serverPub,
                                                                   crypto::KeyPair staticKeys,
                                                                   Config cfg);

}  // namespace mirvak::session
