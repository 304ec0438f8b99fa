#pragma once

// Cancellation and deadlines for the session's coroutines on one Asio loop, and a result
// queue between them.
//
// A Context is a handle on a cancellable scope: it ends when it is cancelled, when its
// deadline passes, or when the context it was derived from ends. Coroutines wait for it with
// Wait(), usually raced against an operation with the awaitable operator `||`; the loser of
// the race is cancelled through Asio's per-operation cancellation. Everything here lives on
// one loop and takes no locks.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace mirvak::session {

// The errors of an ended context (Go's texts, which callers and logs know).
inline const base::Error kContextCanceled = base::Error::New("context canceled");
inline const base::Error kDeadlineExceeded = base::Error::New("context deadline exceeded");

// Completion token of this layer: results as tuples, never exceptions.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// True when err says that a context ended (it wraps kContextCanceled or kDeadlineExceeded).
bool ContextEnded(const base::Error& err);

// Context is a cheap, copyable handle; copies share one scope. A default-constructed
// Context never ends and cannot be cancelled. Lives on the loop of its executor.
class Context {
 public:
  Context() = default;

  // A root scope with no deadline, ended only by Cancel.
  static Context Background(const asio::any_io_executor& ex);

  // False for a default-constructed Context.
  bool valid() const { return s_ != nullptr; }

  // Derived scopes: they end with this one (taking its error), and on their own terms.
  Context WithCancel() const;
  // Ends at `deadline` (the earlier of it and this scope's deadline).
  Context WithDeadline(base::TimePoint deadline) const;
  Context WithTimeout(base::Duration d) const { return WithDeadline(base::Now() + d); }
  // A root scope on the same loop that does not end with this one and has no deadline.
  Context WithoutCancel() const;

  // Ends the scope (and every scope derived from it) with kContextCanceled; no effect once
  // it has ended.
  void Cancel() const;
  // True once cancelled, or once the deadline has passed (even before its timer fired).
  bool Done() const;
  // kContextCanceled or kDeadlineExceeded once ended; no error before.
  base::Error Err() const;
  // The deadline, or the zero time point when there is none.
  base::TimePoint Deadline() const;
  const asio::any_io_executor& executor() const;

  // Returns once the scope has ended, or when the awaiting operation is cancelled (check
  // Done() to tell).
  asio::awaitable<void> Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The state of the awaiting coroutine: true once it has been asked to stop.
asio::awaitable<bool> Cancelled();

// Sleeps for d (or until the deadline at). Returns false when the awaiting operation was
// cancelled before the time came.
asio::awaitable<bool> SleepUntil(base::TimePoint at);
inline asio::awaitable<bool> SleepFor(base::Duration d) { return SleepUntil(base::Now() + d); }

// Runs op until it completes or ctx ends, whichever comes first; nullopt when ctx ended
// first (op was then cancelled and has finished).
template <typename T>
asio::awaitable<std::optional<T>> UntilDone(asio::awaitable<T> op, Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return std::nullopt;
  auto r = co_await (std::move(op) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Queue is an unbounded first-in first-out queue between coroutines of one loop: Push never
// waits; Pop waits for an item. Hold it by shared_ptr when producers may outlive a consumer.
template <typename T>
class Queue {
 public:
  explicit Queue(const asio::any_io_executor& ex) : bell_(ex) {
    bell_.expires_at(asio::steady_timer::time_point::max());
  }

  void Push(T v) {
    items_.push_back(std::move(v));
    bell_.cancel();
  }
  std::optional<T> TryPop() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::size_t size() const { return items_.size(); }

  // Waits for the next item. When the awaiting operation is cancelled it returns nullopt
  // and takes nothing, so an item is never lost to a race that another branch won.
  asio::awaitable<std::optional<T>> Pop() {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<T> out;
    for (;;) {
      // The awaited value goes through a variable: GCC 12 miscompiles a co_await inside
      // a condition.
      const bool cancelled = co_await Cancelled();
      if (cancelled) break;
      if (!items_.empty()) {
        out = TryPop();
        break;
      }
      co_await bell_.async_wait(kAsTuple);
    }
    co_return out;
  }

 private:
  std::deque<T> items_;
  asio::steady_timer bell_;
};

// Bell wakes one waiting coroutine (the write task of a path): Ring() makes the current or
// the next Wait() return. Rings coalesce.
class Bell {
 public:
  explicit Bell(const asio::any_io_executor& ex) : t_(ex) {
    t_.expires_at(asio::steady_timer::time_point::max());
  }
  void Ring() {
    rung_ = true;
    t_.cancel();
  }
  asio::awaitable<void> Wait() {
    if (!rung_) {
      co_await t_.async_wait(kAsTuple);
    }
    rung_ = false;
  }

 private:
  asio::steady_timer t_;
  bool rung_ = false;
};

}  // namespace mirvak::session
