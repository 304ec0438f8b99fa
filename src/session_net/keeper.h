#pragma once

// Path keepers of a client session: one keeper per dial keeps one path of that dial alive,
// joining the session again over a fresh connection (with back-off) whenever its path goes.
// SetDials follows changes of the dial list, Kick restarts the joins after a change of
// network, and the watchdog ends a session that stayed without any path for longer than
// ResumeTimeout. All of it runs as coroutines on the session's loop.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/key.h"
#include "session_net/context.h"
#include "session_net/handshake.h"
#include "session_net/hello.h"

namespace mirvak::crypto {
class Keys;
}
namespace mirvak::transport {
class Dialer;
}

namespace mirvak::session {

class Driver;

inline const base::Error kUnknownSession = base::Error::New("server does not know this session");
inline const base::Error kNotClient = base::Error::New("SetDials: not a client session");
inline const base::Error kNoDials = base::Error::New("SetDials: no dials");

// At most this many handshake attempts of one join are in flight.
inline constexpr int kJoinAttempts = 3;
// How often a retired path checks whether another path has come up.
inline constexpr base::Duration kRetireCheck = std::chrono::milliseconds(200);
// How often the watchdog checks how long the session has been without a path.
inline constexpr base::Duration kWatchInterval = std::chrono::seconds(1);

// What a client session keeps for its joins and keepers. Lives on the session's loop.
struct clientState {
  explicit clientState(const asio::any_io_executor& ex)
      : kick(Context::Background(ex)), root(Context::Background(ex)) {}

  crypto::KeyPair staticKeys;
  crypto::Key serverPub{};
  std::array<std::uint8_t, kSessionIDSize> id{};
  base::Wiped<std::array<std::uint8_t, kJoinSecretSize>> secret{};
  // The keys of the session's first handshake (paths that do not keep their own use them).
  std::shared_ptr<crypto::Keys> keys;
  // dialKey -> the stop signal of that dial's keeper.
  std::map<std::string, Context> keepers;
  // Ended and replaced at every kick; kicks counts them.
  Context kick;
  std::uint64_t kicks = 0;
  Context root;  // parent of the keepers' stop signals
};

// The identity of a dial for its keeper: label, dialer type and settings. Two dials with the
// same label, kind and settings give the same key. Dialer types this package does not know
// are keyed by their identity (address).
std::string dialKey(const transport::Dialer& dialer, std::string_view label);

// The time-out of a keeper's join after its path went: min(handshakeTimeout, 5 s) without an
// RTT sample, else min(handshakeTimeout, max(4 × srtt + 1 s, 2 s), 5 s).
base::Duration rejoinTimeout(base::Duration handshakeTimeout, std::optional<base::Duration> srtt);

// The back-off of a join after f failures in a row (before jitter): 1 s while f <= 6, then
// 1 s × 2^min(f - 6, 10), at most 20 s.
base::Duration joinBackoff(int failures);

// Starts the keeper of a dial unless one with the same key runs. pathID is the path that
// the dial already has (-1: none, so the keeper joins at once).
void startKeeper(Driver& d, std::shared_ptr<transport::Dialer> dialer, std::string label,
                 int pathID);

// The keeper task of one dial; ends when stop ends, when the session ends, or when the server
// does not know the session.
asio::awaitable<void> keep(std::shared_ptr<Driver> d, std::shared_ptr<transport::Dialer> dialer,
                           std::string label, int pathID, Context stop);

// Joins the session over fresh connections of dialer: up to kJoinAttempts handshakes in
// flight, retried with joinBackoff, restarted by kicks. Fails only with "endpoint dropped from
// the config" (stop ended) or "session closed".
asio::awaitable<base::Result<handshakeResult>> join(std::shared_ptr<Driver> d,
                                                    std::shared_ptr<transport::Dialer> dialer,
                                                    std::string label, base::Duration timeout,
                                                    Context stop, hello jh);

// Removes a path whose dial was dropped as soon as the session has another path.
asio::awaitable<void> retire(std::shared_ptr<Driver> d, int pathID);

// Wakes every join in progress.
void kickJoins(Driver& d);

// The resume watchdog: ends the session with kResumeTimeout ("could not resume within the
// resume timeout", the core's sentinel) once it has been without a path for longer than ResumeTimeout.
// It checks every kWatchInterval while the session has no path and sleeps while one lives.
asio::awaitable<void> watch(std::shared_ptr<Driver> d);
void startWatch(Driver& d);

}  // namespace mirvak::session
