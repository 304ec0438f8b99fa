#pragma once

// Polling for a reply that is due instead of sleeping. A loop that sleeps in the kernel once
// it has sent a request pays a wake-up when the reply comes (tens of microseconds on a busy
// virtual machine, more on an idle one), and an echo pays one such wake-up per hop. While a
// reply is expected soon, the loop that runs on this thread polls its sockets without
// blocking instead (RunWithSpin), so the reply is taken the moment it arrives.
//
// Only code that expects an answer shortly asks for it (ReplyTimer.Sent, after an echo
// request went out); an idle loop never polls. Each spin is bounded by its window, ends as
// soon as every reply it waited for has come, and all spins of a loop together take at most
// kBudget of every kPeriod of CPU time: past that the loop sleeps as before. Where replies
// take a while, the loop sleeps until shortly before the usual delay (a timer the loop's
// owner arms through wakeAt) and polls from there: the timer's wake-up comes before the
// reply, not after it, and the polling is shorter.
//
//   base::ReplySpin spin;
//   spin.wakeAt = [&](base::TimePoint t) { timer.expires_at(t); timer.async_wait(...); };
//   base::RunWithSpin(io, spin, [] {});            // the loop's thread: like run() in a loop
//   ...                                           // on the loop, per flow:
//   timer.Sent(base::Now());                       // a request went out: poll for its reply
//   timer.Replied(base::Now());                    // its reply came: the spin may end
//
// A ReplySpin and a ReplyTimer live on one loop's thread; no locks.

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/time.h"

namespace mirvak::base {

class ReplySpin {
 public:
  // Spin time granted per period at most: a tenth of one CPU, reached only by a flood of
  // requests (a ping every 10 ms over a tunnel of half a millisecond spins about 5%).
  static constexpr Duration kBudget = std::chrono::milliseconds(100);
  static constexpr Duration kPeriod = std::chrono::seconds(1);

  // Wakes the loop at a time (an Asio timer the loop's owner arms), so that a spin can start
  // later than it is asked for. Without it every spin starts at once.
  std::function<void(TimePoint)> wakeAt;

  // One more reply is expected within window from now, not before start from now: the loop
  // is to poll from now + start (start is ignored without wakeAt) until now + window. A spin
  // already asked for is widened (never narrowed) as far as this period's budget allows.
  // Returns whether the reply will be polled for (false: the budget is spent, or the window
  // is empty).
  bool Expect(TimePoint now, Duration window, Duration start = Duration::zero()) {
    if (!wakeAt || start < Duration::zero()) start = Duration::zero();
    if (window <= start) return false;
    if (periodStart_ == TimePoint{} || now - periodStart_ >= kPeriod) {
      periodStart_ = now;
      used_ = Duration::zero();
    }
    const bool live = Live(now);
    TimePoint from = now + start, until = now + window;
    Duration before = Duration::zero();
    if (live) {
      from = std::min(from, from_);
      until = std::max(until, until_);
      before = until_ - from_;
    }
    const Duration room = kBudget - used_;
    Duration charge = (until - from) - before;
    if (charge > room) {
      if (live) {
        charge = Duration::zero();  // the spin stays as it was
        from = from_;
        until = until_;
      } else {
        if (room <= Duration::zero()) return false;
        charge = room;
        until = from + room;
      }
    }
    used_ += charge;
    const bool later = from > now && (!live || from != from_);
    from_ = from;
    until_ = until;
    awaited_++;
    if (later) wakeAt(from_);
    return true;
  }

  // An expected reply came: when no other is awaited the spin ends now, and the polling time
  // it had left goes back to the budget.
  void Answered(TimePoint now) {
    if (!Live(now)) return;
    if (now >= from_) answeredInSpin++;
    if (awaited_ > 0) awaited_--;
    if (awaited_ > 0) return;
    used_ = std::max(Duration::zero(), used_ - (until_ - std::max(now, from_)));
    end();
  }

  // Whether the loop should poll rather than sleep. A spin past its end is over: the replies
  // it waited for are no longer awaited.
  bool Active(TimePoint now) { return Live(now) && now >= from_; }
  // Whether a spin is asked for: polling now, or from a later start.
  bool Live(TimePoint now) {
    if (until_ == TimePoint{}) return false;
    if (now < until_) return true;
    end();
    return false;
  }

  // Counts the spins that ended: a reply that comes after the spin it was awaited in has
  // ended belongs to no spin (ReplyTimer compares).
  std::uint64_t Generation() const { return gen_; }

  // Spin time charged in the current period (refunds taken off), and replies awaited.
  Duration Charged() const { return used_; }
  int Awaited() const { return awaited_; }
  // Handlers run while spinning, polls that found nothing, and replies that came while their
  // spin lasted (for tests and counters).
  std::size_t spunHandlers = 0;
  std::size_t emptyPolls = 0;
  std::size_t answeredInSpin = 0;

 private:
  void end() {
    from_ = until_ = TimePoint{};
    awaited_ = 0;
    gen_++;
  }

  TimePoint from_{};   // when polling starts
  TimePoint until_{};  // when it ends; zero: no spin
  std::uint64_t gen_ = 0;
  TimePoint periodStart_{};
  Duration used_{};
  int awaited_ = 0;
};

namespace detail {
inline thread_local ReplySpin* currentSpin = nullptr;
}  // namespace detail

// The spin of the loop that RunWithSpin runs on this thread; null elsewhere (a request sent
// from a thread whose loop does not spin is simply not polled for).
inline ReplySpin* CurrentSpin() { return detail::currentSpin; }

// Makes spin this thread's CurrentSpin for its lifetime (RunWithSpin does; tests may).
class SpinScope {
 public:
  explicit SpinScope(ReplySpin& spin) : prev_(detail::currentSpin) { detail::currentSpin = &spin; }
  ~SpinScope() { detail::currentSpin = prev_; }
  SpinScope(const SpinScope&) = delete;
  SpinScope& operator=(const SpinScope&) = delete;

 private:
  ReplySpin* prev_;
};

// Runs an Asio io_context (anything with run_one, poll_one and stopped) until it stops or
// runs out of work, as `while (io.run_one() > 0)` does, but while spin is active it polls
// (poll_one: ready handlers, else the reactor with no wait) instead of sleeping. Handlers run
// in the same order either way. onHandler is called after every handler run.
template <typename Io, typename OnHandler>
void RunWithSpin(Io& io, ReplySpin& spin, OnHandler onHandler) {
  SpinScope scope(spin);
  for (;;) {
    if (spin.Active(Now())) {
      if (io.poll_one() > 0) {
        spin.spunHandlers++;
        onHandler();
        continue;
      }
      if (io.stopped()) return;
      spin.emptyPolls++;
      // Whoever our request woke may have been placed on this CPU: let it run first, or the
      // reply would wait behind the polling.
      ::sched_yield();
      continue;
    }
    if (io.run_one() == 0) return;
    onHandler();
  }
}

// The replies of one flow of requests (an echo flow): how long they take, and the spin for
// each. A request polls for its reply only when replies come within kMaxWindow; the window
// is the usual delay and half again, plus kSlack, at most kMaxWindow, and polling starts
// kLead before the usual delay.
class ReplyTimer {
 public:
  static constexpr Duration kMaxWindow = std::chrono::milliseconds(1);
  static constexpr Duration kSlack = std::chrono::microseconds(50);
  static constexpr Duration kLead = std::chrono::microseconds(200);

  // A request went out at now: asks this thread's spin to poll for its reply.
  void Sent(TimePoint now) {
    sentAt_ = now;
    ReplySpin* s = CurrentSpin();
    if (s == nullptr) return;
    // One reply at a time is awaited per flow, while the spin it was awaited in lasts.
    if (awaiting_ && s->Live(now) && s->Generation() == gen_) return;
    awaiting_ = false;
    const Duration w = Window();
    if (w <= Duration::zero()) return;
    awaiting_ = s->Expect(now, w, Start());
    gen_ = s->Generation();
  }
  // A reply came at now: the delay is learnt, and the spin told.
  void Replied(TimePoint now) {
    if (sentAt_ != TimePoint{} && now >= sentAt_) {
      const Duration d = now - sentAt_;
      delay_ = known_ ? (3 * delay_ + d) / 4 : d;
      known_ = true;
    }
    sentAt_ = TimePoint{};
    if (!awaiting_) return;
    awaiting_ = false;
    ReplySpin* s = CurrentSpin();
    if (s != nullptr && s->Live(now) && s->Generation() == gen_) s->Answered(now);
  }
  // The spin window of the next request: kMaxWindow until a delay is known; zero (no spin)
  // when replies take longer than kMaxWindow.
  Duration Window() const {
    if (!known_) return kMaxWindow;
    if (delay_ > kMaxWindow) return Duration::zero();
    return std::min(kMaxWindow, delay_ + delay_ / 2 + kSlack);
  }
  // When polling starts: kLead before the usual delay (the loop sleeps until then; its timer
  // wakes it early enough), at once for replies that come within twice kLead.
  Duration Start() const {
    return known_ && delay_ > 2 * kLead ? delay_ - kLead : Duration::zero();
  }
  Duration Delay() const { return delay_; }

 private:
  TimePoint sentAt_{};
  Duration delay_{};
  bool known_ = false;
  bool awaiting_ = false;  // the last request's reply is awaited in spin generation gen_
  std::uint64_t gen_ = 0;
};

}  // namespace mirvak::base
