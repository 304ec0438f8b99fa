#pragma once

#include <chrono>
#include <cstdint>

namespace mirvak::base {

// Durations are signed 64-bit nanosecond counts.
using Duration = std::chrono::nanoseconds;
// Time points of the monotonic clock. Protocol cores take `now` as an argument and never
// read a clock; a zero (default) TimePoint means "no time" where the design says so.
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// The monotonic clock, for drivers (never called inside a sans-I/O core).
inline TimePoint Now() { return std::chrono::steady_clock::now(); }

// The earlier of two time points, a zero one counting as none.
inline TimePoint MinTime(TimePoint a, TimePoint b) {
  if (a == TimePoint{}) return b;
  if (b == TimePoint{}) return a;
  return a < b ? a : b;
}

using namespace std::chrono_literals;  // NOLINT: 10ms, 2s in protocol code

}  // namespace mirvak::base
