#pragma once

// Pieces shared by the transport sources (not part of the package's interface).

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "transport/conn.h"
#include "transport/protect.h"

namespace mirvak::transport::internal {

// Completion token: results as (error_code, values...) tuples, never exceptions.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// True once the awaiting coroutine has been asked to stop. Checked before every await
// that follows another in one operation: awaiting in a cancelled coroutine throws.
inline bool Cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Deadline runs `expire` once the time point it was last set to has passed, unless it
// was set again or destroyed first. Lives on the loop. The timer's handler holds only a
// weak reference, so a handler that is already queued when the owner goes away is a
// no-op.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::function<void()> expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Arms the deadline at `at` (zero: clears it). A time point in the past expires at
  // once (on the next turn of the loop).
  void Set(base::TimePoint at);
  // True when set and passed.
  bool Passed() const;

 private:
  struct State {
    std::function<void()> expire;
    base::TimePoint at{};
    std::uint64_t generation = 0;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// AsyncMutex serialises coroutines of one loop across suspension points (the stream
// connection's writers). Lives on the loop.
class AsyncMutex {
 public:
  // Returns once the lock is held; kCanceled (lock not held) when the awaiting coroutine
  // is cancelled while waiting.
  Task<base::Error> Lock();
  // Hands the lock to the longest waiter, or frees it.
  void Unlock();

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool granted = false;
  };
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

// The system's text of an error code, starting lower case like our own messages
// ("connection refused").
std::string SystemText(const std::error_code& ec);

// The error value of a failed socket operation: kClosed when the connection was closed,
// kTimeout or kCanceled for an aborted operation (by the deadline or by cancellation),
// kEOF at the end of the stream, else "<op> <net> <local>-><remote>: <system text>".
base::Error SocketError(const std::error_code& ec, bool closed, bool deadlinePassed,
                        std::string_view op, std::string_view net, std::string_view local,
                        std::string_view remote);

// Splits "host:port" (an IPv6 host in brackets) as the dial list writes addresses.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// newDialer: a socket dialler with an optional local address and, when Protect is set at
// the time it is built, the protect step (run on every socket after it is made and
// before it is bound or connected).
struct SocketDialer {
  std::optional<asio::ip::address> local;
  ProtectFunc protect;

  // Resolves `address` and connects to its addresses in turn; the first error is
  // returned when none connects. Bounded by `deadline` (zero: none) and by cancellation
  // of the awaiting coroutine.
  Task<base::Result<asio::ip::tcp::socket>> DialTCP(std::string address,
                                                    base::TimePoint deadline) const;
  // Makes a connected UDP socket; sends nothing.
  Task<base::Result<asio::ip::udp::socket>> DialUDP(std::string address,
                                                    base::TimePoint deadline) const;
};

SocketDialer newDialer(std::optional<asio::ip::address> local);

// The local address of a `Local` text: an IP literal, else none (the system chooses).
std::optional<asio::ip::address> LocalIP(std::string_view local);

// dialTCP: the stream dial shared by TCP, Reality and DialDirect. DialTCPOverride
// replaces it when set.
Task<base::Result<std::unique_ptr<NetConn>>> dialTCP(std::string address, std::string local,
                                                     base::TimePoint deadline);

// For a plain TCP socket: TCP_NODELAY on and LimitUnsent; anything else is left alone.
void TuneTCPSocket(NetConn& conn);

}  // namespace mirvak::transport::internal
