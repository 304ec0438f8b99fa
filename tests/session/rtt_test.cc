/*
 * Checks the round-trip estimator with exact integer durations, so a changed rounding or order of
 * steps shows up as a failure. Samples pass through update(), which maintains the latest,
 * smoothed, variation and minimum values; pto() then derives the probe time-out base from the
 * smoothed value and the variation. Expected results are worked out by hand and no clock is read,
 * so the outcome doesn't depend on timing.
 */
#include "session/rtt.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirvak::session {
namespace {

using base::Duration;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(RttStats, StartsWithInitialEstimates) {
  rttStats r;
  EXPECT_FALSE(r.hasSample);
  EXPECT_EQ(r.smoothed, milliseconds(333));
  EXPECT_EQ(r.rttvar, nanoseconds(166'500'000));
  // 333 ms + 4 × 166.5 ms + 25 ms = 1024 ms.
  EXPECT_EQ(r.pto(), milliseconds(1024));

  // A sample is taken first so that init() has changed state to undo; on a fresh object the checks
  // below would pass even if it did nothing.
  r.update(milliseconds(40), Duration{0});
  r.init();
  EXPECT_FALSE(r.hasSample);
  EXPECT_EQ(r.smoothed, milliseconds(333));
  EXPECT_EQ(r.rttvar, nanoseconds(166'500'000));
  EXPECT_EQ(r.min, Duration{0});
  EXPECT_EQ(r.latest, Duration{0});
}

struct Sample {
  Duration rtt;
  Duration delay;
};

// The expected values describe the state after the last sample; intermediate states are not
// checked.
struct UpdateCase {
  const char* name;
  std::vector<Sample> samples;
  Duration latest, smoothed, rttvar, min;
};

// The first sample sets smoothed to the RTT and the variation to half of it, ignoring the delay.
// Later ones give variation = (3 × old + |smoothed − sample|) / 4, then smoothed = (7 × old +
// sample) / 8. The variation must come first because it needs the old smoothed value: in the
// capped case (150 + 25) / 4 = 43.75 ms and (700 + 125) / 8 = 103.125 ms.
TEST(RttStats, UpdateFollowsTheEstimator) {
  const std::vector<UpdateCase> cases = {
      {"first sample",
       {{milliseconds(100), milliseconds(7)}},
       milliseconds(100),
       milliseconds(100),
       milliseconds(50),
       milliseconds(100)},
      // The reported 30 ms is capped at 25 ms; 150 >= 100 + 25, so 125 ms is used.
      {"delay capped and subtracted",
       {{milliseconds(100), Duration{0}}, {milliseconds(150), milliseconds(30)}},
       milliseconds(150),
       microseconds(103'125),
       microseconds(43'750),
       milliseconds(100)},
      // 110 < 100 + 20: the delay would take the sample below the minimum, so it is ignored.
      {"delay not subtracted below the minimum",
       {{milliseconds(100), Duration{0}}, {milliseconds(110), milliseconds(20)}},
       milliseconds(110),
       microseconds(101'250),
       milliseconds(40),
       milliseconds(100)},
      // Exactly min + delay is adjusted.
      {"adjusted at the boundary",
       {{milliseconds(100), Duration{0}}, {milliseconds(120), milliseconds(20)}},
       milliseconds(120),
       milliseconds(100),
       microseconds(37'500),
       milliseconds(100)},
      // The minimum moves first, then takes part in the adjustment test.
      {"new minimum",
       {{milliseconds(100), Duration{0}}, {milliseconds(90), milliseconds(10)}},
       milliseconds(90),
       microseconds(98'750),
       microseconds(40'000),
       milliseconds(90)},
      // A negative delay from a broken report counts as none.
      {"negative delay",
       {{milliseconds(100), Duration{0}}, {milliseconds(140), -milliseconds(500)}},
       milliseconds(140),
       milliseconds(105),
       microseconds(47'500),
       milliseconds(100)},
      // Divisions truncate to whole nanoseconds: 7/2 = 3; (9 + 7)/4 = 4; (49 + 0)/8 = 6.
      {"truncation",
       {{nanoseconds(7), Duration{0}}, {nanoseconds(0), Duration{0}}},
       nanoseconds(0),
       nanoseconds(6),
       nanoseconds(4),
       nanoseconds(0)},
  };
  for (const UpdateCase& c : cases) {
    rttStats r;
    for (const Sample& s : c.samples) r.update(s.rtt, s.delay);
    EXPECT_TRUE(r.hasSample) << c.name;
    // The latest value stays the raw RTT, 150 ms in the capped case, even where the averages use
    // 125 ms.
    EXPECT_EQ(r.latest, c.latest) << c.name;
    EXPECT_EQ(r.smoothed, c.smoothed) << c.name;
    EXPECT_EQ(r.rttvar, c.rttvar) << c.name;
    EXPECT_EQ(r.min, c.min) << c.name;
  }
}

// The base is smoothed + max(4 × variation, 1 ms) + 25 ms. With a variation of 100 µs the 1 ms
// floor wins: 100 + 1 + 25 = 126 ms.
TEST(RttStats, ProbeTimeoutBase) {
  const struct {
    const char* name;
    Duration smoothed, rttvar, want;
  } cases[] = {
      {"variation dominates", milliseconds(100), milliseconds(50), milliseconds(325)},
      {"granularity floor", milliseconds(100), microseconds(100), milliseconds(126)},
      {"exactly at the floor", milliseconds(10), microseconds(250), milliseconds(36)},
      {"zero", Duration{0}, Duration{0}, milliseconds(26)},
  };
  for (const auto& c : cases) {
    rttStats r;
    // Fields are set directly because update() would tie the two values together.
    r.smoothed = c.smoothed;
    r.rttvar = c.rttvar;
    EXPECT_EQ(r.pto(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mirvak::session
