#pragma once

// Virtual time for fuzz targets that drive the real Asio side: linking virtual_clock.cc into
// a target replaces the process's monotonic clock (what std::chrono::steady_clock, and so
// base::Now() and every Asio steady_timer, read) by one that stands still until the target
// moves it. Asio is kept off timerfd so that its timers are checked against that clock on
// every poll. A target then runs its loop with poll() only, never run_for() (which would wait
// for real time that the clock never shows). The wall clock can be fixed for a while too.

#include <chrono>
#include <cstdint>

namespace mirvak::fuzz {

// Moves the monotonic clock forward by d.
void AdvanceClock(std::chrono::nanoseconds d);

// While one lives, the wall clock (CLOCK_REALTIME, std::chrono::system_clock) shows the given
// Unix time and stands still; outside it the wall clock is the real one (the fuzzer itself
// measures its run time with it).
class FixedWallClock {
 public:
  explicit FixedWallClock(std::int64_t unixSeconds);
  ~FixedWallClock();
  FixedWallClock(const FixedWallClock&) = delete;
  FixedWallClock& operator=(const FixedWallClock&) = delete;
};

}  // namespace mirvak::fuzz
