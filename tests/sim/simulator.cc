/*
 * Runs callbacks in virtual time from a binary heap and builds a re-armable timer on top. At
 * pushes an event, and RunNext pops the earliest live one, moves the clock to it and calls it.
 * Cancel only notes the id; the entry leaves the heap when it reaches the front.
 */
#include "sim/simulator.h"

#include <algorithm>

namespace mirvak::sim {

Simulator::Simulator(std::uint64_t seed) : rand_(seed) {}

Simulator::EventID Simulator::At(TimePoint at, Callback fn) {
  const EventID id = nextID_++;
  heap_.push_back(Event{std::max(at, now_), id, std::move(fn)});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  return id;
}

void Simulator::Cancel(EventID id) {
  if (id == 0 || id >= nextID_) return;
  cancelled_.insert(id);
}

bool Simulator::RunNext() {
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    Event e = std::move(heap_.back());
    heap_.pop_back();
    if (!cancelled_.empty() && cancelled_.erase(e.id) > 0) continue;
    now_ = e.at;
    ++eventsRun_;
    e.fn();
    return true;
  }
  return false;
}

void Simulator::RunUntil(TimePoint end) {
  while (!heap_.empty()) {
    if (heap_.front().at > end) break;
    // RunNext would skip a cancelled front event and run the one behind it, which may lie past
    // end, so it is removed here first.
    if (!cancelled_.empty() && cancelled_.count(heap_.front().id) > 0) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      cancelled_.erase(heap_.back().id);
      heap_.pop_back();
      continue;
    }
    RunNext();
  }
  now_ = std::max(now_, end);
}

bool Simulator::RunUntilTrue(const std::function<bool()>& pred, TimePoint end) {
  if (pred()) return true;
  while (!heap_.empty() && heap_.front().at <= end) {
    if (RunNext() && pred()) return true;
  }
  now_ = std::max(now_, end);
  return pred();
}

void Timer::Set(TimePoint at) {
  deadline_ = at;
  if (event_ != 0 && scheduledAt_ <= at) return;  // the pending event re-checks
  if (event_ != 0) sim_.Cancel(event_);
  scheduledAt_ = at;
  event_ = sim_.At(at, [this] { fire(); });
}

void Timer::Stop() {
  deadline_ = TimePoint{};
  if (event_ != 0) sim_.Cancel(event_);
  event_ = 0;
}

void Timer::fire() {
  event_ = 0;
  if (deadline_ == TimePoint{}) return;
  // An event set for 5 s whose deadline moved to 9 s lands here at 5 s and schedules itself again
  // for 9 s.
  if (sim_.Now() < deadline_) {
    scheduledAt_ = deadline_;
    event_ = sim_.At(deadline_, [this] { fire(); });
    return;
  }
  // Cleared before the call, so a deadline that fn_ sets is kept.
  deadline_ = TimePoint{};
  fn_();
}

}  // namespace mirvak::sim
