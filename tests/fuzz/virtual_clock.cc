#include "virtual_clock.h"

#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

// Virtual nanoseconds added to the first real reading, which is taken once.
std::atomic<std::int64_t> offset{0};
std::atomic<std::int64_t> base{-1};
std::atomic<std::int64_t> fixedWall{-1};  // Unix seconds while a FixedWallClock lives

std::int64_t realMonotonic() {
  timespec ts{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

namespace mirvak::fuzz {

void AdvanceClock(std::chrono::nanoseconds d) {
  if (d.count() > 0) offset += d.count();
}

FixedWallClock::FixedWallClock(std::int64_t unixSeconds) { fixedWall = unixSeconds; }
FixedWallClock::~FixedWallClock() { fixedWall = -1; }

}  // namespace mirvak::fuzz

// The executable's definitions come before the C library's for every caller in the process.
extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  if ((id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) && fixedWall.load() >= 0) {
    ts->tv_sec = static_cast<time_t>(fixedWall.load());
    ts->tv_nsec = 0;
    return 0;
  }
  if (id != CLOCK_MONOTONIC && id != CLOCK_MONOTONIC_RAW && id != CLOCK_MONOTONIC_COARSE &&
      id != CLOCK_BOOTTIME) {
    return static_cast<int>(::syscall(SYS_clock_gettime, id, ts));
  }
  std::int64_t b = base.load();
  if (b < 0) {
    std::int64_t expected = -1;
    base.compare_exchange_strong(expected, realMonotonic());
    b = base.load();
  }
  const std::int64_t t = b + offset.load();
  ts->tv_sec = t / 1000000000;
  ts->tv_nsec = t % 1000000000;
  return 0;
}

// Without a timer descriptor Asio compares its timers with the clock above on every poll.
extern "C" int timerfd_create(int, int) {
  errno = ENOSYS;
  return -1;
}
