#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "sim/random.h"

namespace mirvak::sim {

using base::Duration;
using base::TimePoint;

// Simulator is a discrete-event loop in virtual time. Events run in order of their time;
// events of equal time run in the order they were scheduled, so a run depends only on its
// inputs and its seed. Virtual time starts at Start() (one hour after the zero time point,
// so that no simulated time is ever mistaken for "no time"). Single-threaded.
class Simulator {
 public:
  using Callback = std::function<void()>;
  using EventID = std::uint64_t;

  explicit Simulator(std::uint64_t seed);

  TimePoint Now() const { return now_; }
  static TimePoint Start() { return TimePoint{std::chrono::hours(1)}; }
  // Virtual time since the start.
  Duration Elapsed() const { return now_ - Start(); }

  // Schedules fn at `at` (at the current time if `at` is in the past) and returns an id for
  // Cancel.
  EventID At(TimePoint at, Callback fn);
  EventID After(Duration d, Callback fn) { return At(now_ + d, std::move(fn)); }
  // Cancels a scheduled event. The id must still be pending (not yet run or cancelled):
  // cancellation is lazy, the event is skipped when its time comes.
  void Cancel(EventID id);

  // Runs the earliest event; false when none is left.
  bool RunNext();
  // Runs every event due at or before `end`, then sets the time to `end`.
  void RunUntil(TimePoint end);
  void RunFor(Duration d) { RunUntil(now_ + d); }
  // Runs events until pred() holds (checked after each event) or `end` is reached; returns
  // whether pred() held.
  bool RunUntilTrue(const std::function<bool()>& pred, TimePoint end);

  // The simulator's own generator, and a seed for a component's generator drawn from it.
  Random& Rand() { return rand_; }
  std::uint64_t NewSeed() { return rand_.Next(); }

  std::size_t Pending() const { return heap_.size() - cancelled_.size(); }
  std::uint64_t EventsRun() const { return eventsRun_; }

 private:
  struct Event {
    TimePoint at;
    EventID id;
    Callback fn;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.id > b.id;
    }
  };
  TimePoint now_ = Start();
  EventID nextID_ = 1;
  std::uint64_t eventsRun_ = 0;
  std::vector<Event> heap_;
  std::unordered_set<EventID> cancelled_;
  Random rand_;
};

// Timer is one re-armable deadline on a Simulator: Set replaces the previous deadline.
// Moving a deadline later costs no new event (the pending one re-checks when it fires), so
// a driver may re-arm it after every step. The callback runs once per deadline reached.
class Timer {
 public:
  Timer(Simulator& sim, Simulator::Callback fn) : sim_(sim), fn_(std::move(fn)) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Set(TimePoint at);
  void Stop();
  // The armed deadline; the zero time point when stopped.
  TimePoint Deadline() const { return deadline_; }

 private:
  void fire();
  Simulator& sim_;
  Simulator::Callback fn_;
  TimePoint deadline_{};
  TimePoint scheduledAt_{};
  Simulator::EventID event_ = 0;
};

}  // namespace mirvak::sim
