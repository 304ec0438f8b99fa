#include "session/bbr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace mirvak::session {

// Test access to the controller's state.
class bbrPeer {
 public:
  explicit bbrPeer(bbr& b) : b_(b) {}
  bbrState& state() { return b_.state_; }
  double& pacingGain() { return b_.pacingGain_; }
  double& cwndGain() { return b_.cwndGain_; }
  double& btlBw() { return b_.btlBw_; }
  base::Duration& minRTT() { return b_.minRTT_; }
  base::TimePoint& minRTTStamp() { return b_.minRTTStamp_; }
  base::Duration& recentMin() { return b_.recentMin_; }
  base::TimePoint& recentMinStamp() { return b_.recentMinStamp_; }
  std::uint64_t& round() { return b_.round_; }
  double& fullBw() { return b_.fullBw_; }
  int& fullBwCount() { return b_.fullBwCount_; }
  int& cycleIdx() { return b_.cycleIdx_; }
  double& policedBw() { return b_.policedBw_; }
  std::uint64_t& policedUntil() { return b_.policedUntil_; }
  std::uint64_t& policedHold() { return b_.policedHold_; }
  std::uint64_t& heldFrom() { return b_.heldFrom_; }
  std::uint64_t& policeOff() { return b_.policeOff_; }
  bool& lossExit() { return b_.lossExit_; }
  bool& corrected() { return b_.corrected_; }
  std::uint64_t& watchUntil() { return b_.watchUntil_; }
  bool& queueExit() { return b_.queueExit_; }
  std::int64_t bdp() const { return b_.bdp(); }
  base::TimePoint& watchFrom() { return b_.watchFrom_; }
  int& lossRounds() { return b_.lossRounds_; }
  const bwSample& slot(std::uint64_t r) { return b_.bwSamples_[r % kBwFilterRounds]; }
  void updateMinRTT(const rttStats& rtt, base::TimePoint now) { b_.updateMinRTT(rtt, now); }

 private:
  bbr& b_;
};

namespace {

using base::Duration;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int kMss = 1350;
const base::TimePoint t0 = base::TimePoint{} + seconds(100);

// A controller driven one round at a time: each round sends one packet of the given size
// (which may stand for many segments) and acknowledges it `rtt` later, after declaring
// `lost` bytes lost. The packet's recorded `delivered` equals the controller's count, so
// every acknowledgement starts a round, and its delivery-rate sample is bytes / rtt.
struct Rig {
  rttStats rtt;
  bbr b{kMss, rtt};
  bbrPeer peer{b};
  base::TimePoint now = t0;

  void round(int bytes, Duration d = milliseconds(10), int lost = 0, bool appLimited = false,
             std::int64_t inFlight = 0) {
    if (appLimited) b.onAppLimited(0);  // marks this packet only
    sentPacket p;
    p.sent = now;
    p.size = bytes;
    b.onSent(p, 0, now);
    now += d;
    rtt.update(d, Duration{0});
    if (lost > 0) {
      sentPacket l;
      l.size = lost;
      std::vector<sentPacket*> lostList = {&l};
      b.onLost(lostList, now);
    }
    std::vector<sentPacket*> acked = {&p};
    b.onAcked(acked, inFlight, rtt, now);
  }
  // Four 10-ms rounds of `bytes` delivered and `lost` lost each: one measurement interval
  // once the intervals are aligned.
  void interval(int bytes, int lost) {
    for (int i = 0; i < 4; i++) round(bytes, milliseconds(10), lost);
  }
};

TEST(Bbr, WindowFormula) {
  const struct {
    const char* name;
    bbrState state;
    double gain;
    double btlBw;
    Duration minRTT;
    std::uint64_t round, policedUntil;
    double policedBw;
    std::int64_t want;
  } cases[] = {
      {"no estimate", bbrState::probeBw, 2, 0, milliseconds(10), 0, 0, 0, 43200},
      // bdp 10000 × 2.885 truncates to 28849 (2.885 is a little below itself in binary),
      // + 3 × 1350 = 32899; raised to 32 × 1350 in startup.
      {"startup floor", bbrState::startup, 2.885, 1e6, milliseconds(10), 0, 0, 0, 43200},
      {"startup above floor", bbrState::startup, 2.885, 1e7, milliseconds(10), 0, 0, 0, 292550},
      {"drain has no startup floor", bbrState::drain, 2.885, 1e6, milliseconds(10), 0, 0, 0, 32899},
      {"probe", bbrState::probeBw, 2, 1e5, milliseconds(10), 0, 0, 0, 6050},
      {"four-segment floor", bbrState::probeBw, 2, 1e4, milliseconds(10), 0, 0, 0, 5400},
      // No minimum RTT yet: bdp falls back to 32 segments.
      {"no min rtt", bbrState::probeBw, 2, 1e6, Duration{0}, 0, 0, 0, 90450},
      // Holding at 500 kB/s: bdp 5000.
      {"held", bbrState::probeBw, 2, 1e6, milliseconds(10), 5, 10, 5e5, 14050},
      {"hold over", bbrState::probeBw, 2, 1e6, milliseconds(10), 10, 10, 5e5, 24050},
      {"held rate above btlBw", bbrState::probeBw, 2, 1e6, milliseconds(10), 5, 10, 2e6, 24050},
      // bdp truncates to 3333 bytes before the gain; bdp × gain truncates again.
      {"truncation", bbrState::probeBw, 2, 333333.3, milliseconds(10), 0, 0, 0, 10716},
      {"truncation with gain", bbrState::drain, 2.885, 333333.3, milliseconds(10), 0, 0, 0, 13665},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.peer.state() = c.state;
    rig.peer.cwndGain() = c.gain;
    rig.peer.btlBw() = c.btlBw;
    rig.peer.minRTT() = c.minRTT;
    rig.peer.round() = c.round;
    rig.peer.policedUntil() = c.policedUntil;
    rig.peer.policedBw() = c.policedBw;
    EXPECT_EQ(rig.b.window(), c.want) << c.name;
  }
}

// A path paced in quanta carries three quanta (a millisecond at the bandwidth, one segment
// to 64 KiB) instead of three segments; everything else of the window is as above.
TEST(Bbr, WindowOfAPathPacedInQuanta) {
  const struct {
    const char* name;
    bbrState state;
    double gain, btlBw;
    Duration minRTT;
    std::int64_t want;
  } cases[] = {
      {"no estimate", bbrState::probeBw, 2, 0, milliseconds(10), 43200},
      // bdp 100000 × 2.885 = 288500, + 3 quanta of a millisecond at 10 MB/s = 318500.
      {"startup", bbrState::startup, 2.885, 1e7, milliseconds(10), 318500},
      // 300 MB/s over 50 us: bdp 15000 × 2, + 3 quanta held at 64 KiB each.
      {"quantum cap", bbrState::probeBw, 2, 3e8, microseconds(50), 226608},
      // 2 MB/s: a millisecond is 2000 bytes, bdp 20000 × 2 + 6000.
      {"above a segment", bbrState::probeBw, 2, 2e6, milliseconds(10), 46000},
      // 100 kB/s: a millisecond is less than a segment, so three segments as before.
      {"segment floor", bbrState::probeBw, 2, 1e5, milliseconds(10), 6050},
  };
  for (const auto& c : cases) {
    rttStats rtt;
    bbr b{kMss, rtt, true};
    bbrPeer peer{b};
    peer.state() = c.state;
    peer.cwndGain() = c.gain;
    peer.btlBw() = c.btlBw;
    peer.minRTT() = c.minRTT;
    EXPECT_EQ(b.window(), c.want) << c.name;
  }
}

TEST(Bbr, PacingAndDeliveryRate) {
  const struct {
    const char* name;
    bbrState state;
    double gain;
    double btlBw;
    Duration smoothed;
    bool held;
    double policedBw;
    double pacing, delivery;
  } cases[] = {
      {"startup", bbrState::startup, 2.885, 1e7, milliseconds(100), false, 0, 2.885e7, 0},
      // 32 × 1350 × 2.885 / 0.1 s.
      {"startup floor", bbrState::startup, 2.885, 1e5, milliseconds(100), false, 0, 1246320, 0},
      {"probe up", bbrState::probeBw, 1.25, 1e6, milliseconds(100), false, 0, 1.25e6, 1e6},
      // 4 × 1350 / 0.1 s.
      {"probe floor", bbrState::probeBw, 0.75, 5e4, milliseconds(100), false, 0, 54000, 5e4},
      {"drain", bbrState::drain, kDrainPacingGain, 1e6, milliseconds(100), false, 0,
       1e6 * kDrainPacingGain, 1e6},
      // Holding: the held rate without gain.
      {"held", bbrState::probeBw, 1.25, 1e6, milliseconds(100), true, 4e5, 4e5, 4e5},
      {"held above btlBw", bbrState::probeBw, 1.25, 1e6, milliseconds(100), true, 3e6, 1e6, 1e6},
      {"held in startup reports no rate", bbrState::startup, 2.885, 1e7, milliseconds(100), true,
       4e6, 4e6, 0},
      // srtt is at least 1 ms: 5400 bytes / 1 ms.
      {"srtt floor", bbrState::probeBw, 1, 1000, Duration{0}, false, 0, 5.4e6, 1000},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.rtt.smoothed = c.smoothed;
    rig.peer.state() = c.state;
    rig.peer.pacingGain() = c.gain;
    rig.peer.btlBw() = c.btlBw;
    rig.peer.round() = 20;
    rig.peer.policedUntil() = c.held ? 30 : 20;
    rig.peer.policedBw() = c.policedBw;
    EXPECT_NEAR(rig.b.pacingRate(), c.pacing, c.pacing * 1e-12) << c.name;
    EXPECT_NEAR(rig.b.deliveryRate(), c.delivery, c.delivery * 1e-12) << c.name;
  }
}

TEST(Bbr, StartupEndsWhenBandwidthStopsGrowing) {
  Rig rig;
  rig.round(10000);  // 1 MB/s
  rig.round(20000);  // 2 MB/s: growth, the count restarts
  EXPECT_EQ(rig.peer.fullBw(), 2e6);
  EXPECT_EQ(rig.peer.fullBwCount(), 0);
  rig.round(24000);  // 2.4 MB/s < 1.25 × 2 MB/s
  rig.round(20000);
  EXPECT_EQ(rig.peer.fullBwCount(), 2);
  // An application-limited round start neither counts nor resets the count.
  rig.round(20000, milliseconds(10), 0, /*appLimited=*/true);
  EXPECT_EQ(rig.peer.fullBwCount(), 2);
  EXPECT_EQ(rig.b.state(), bbrState::startup);
  rig.round(20000);
  EXPECT_EQ(rig.b.state(), bbrState::drain);
  EXPECT_EQ(rig.peer.pacingGain(), kDrainPacingGain);
  EXPECT_EQ(rig.peer.cwndGain(), kStartupGain);
  EXPECT_EQ(rig.b.btlBw(), 2.4e6);

  // Drain lasts while more than a bdp (2.4 MB/s × 10 ms = 24000 bytes) is in flight.
  rig.round(20000, milliseconds(10), 0, false, /*inFlight=*/24001);
  EXPECT_EQ(rig.b.state(), bbrState::drain);
  rig.round(20000, milliseconds(10), 0, false, /*inFlight=*/24000);
  EXPECT_EQ(rig.b.state(), bbrState::probeBw);
  EXPECT_EQ(rig.peer.cwndGain(), 2);
  EXPECT_EQ(rig.peer.cycleIdx(), 2);
  EXPECT_EQ(rig.peer.pacingGain(), 1);
}

TEST(Bbr, ProbeBandwidthCycleAdvancesOnTime) {
  Rig rig;
  rig.round(10000);  // minRTT 10 ms
  rig.peer.state() = bbrState::drain;
  rig.round(10000, milliseconds(10), 0, false, 0);
  ASSERT_EQ(rig.b.state(), bbrState::probeBw);
  ASSERT_EQ(rig.peer.cycleIdx(), 2);
  // A phase lasts more than one minRTT: exactly 10 ms later nothing moves.
  rig.round(10000, milliseconds(10));
  EXPECT_EQ(rig.peer.cycleIdx(), 2);
  const double want[] = {1, 1, 1, 1, 1, 1.25, 0.75, 1, 1};  // phases 3..7, 0, 1, 2, 3
  const int wantIdx[] = {3, 4, 5, 6, 7, 0, 1, 2, 3};
  for (int i = 0; i < 9; i++) {
    // The last phase began 10 ms before the previous ack; 1 ns more than minRTT has passed.
    rig.round(10000, i == 0 ? nanoseconds(1) : milliseconds(10) + nanoseconds(1));
    EXPECT_EQ(rig.peer.cycleIdx(), wantIdx[i]) << i;
    EXPECT_EQ(rig.peer.pacingGain(), want[i]) << i;
  }
}

// The probe-bandwidth phase paced at 0.75 lasts past its minimum RTT while a queue stands:
// more than a bdp in flight and every RTT sample of the phase above minRTT + the margin
// (4 ms here), for at most four minimum RTTs, and only while the path came within the margin
// of its minimum in the last 16 minimum RTTs. Every sample here is 1 MB/s, so btlBw stays
// 1 MB/s, minRTT 10 ms and the bdp 10000 bytes. The cycle is led from phase 2 to phase 1 by
// seven acknowledgements of `lead` each; the phase then sees acknowledgements after the
// given delays (the RTT samples) with the given bytes in flight, and ends at the one
// numbered `endsAt` (0-based; -1: it has not ended after the last).
TEST(Bbr, DrainPhaseLastsWhileAQueueStands) {
  const struct {
    const char* name;
    Duration lead;
    std::vector<Duration> acks;
    std::int64_t inFlight;
    int endsAt;
  } cases[] = {
      {"no queue", milliseconds(11), {milliseconds(11), milliseconds(11)}, 20000, 0},
      {"within the margin", milliseconds(11), {microseconds(13900)}, 20000, 0},
      {"a standing queue, held up to four minRTTs", milliseconds(11),
       {milliseconds(20), milliseconds(20), milliseconds(20)}, 20000, 2},
      {"a standing queue, held on", milliseconds(11), {milliseconds(15), milliseconds(15)},
       20000, -1},
      {"a queue, but no more than a bdp in flight", milliseconds(11), {milliseconds(20)}, 10000,
       0},
      {"the queue drained", milliseconds(11), {milliseconds(20), milliseconds(11)}, 20000, 1},
      // The lead's samples are all above the margin: 7 x 25 ms without one near the minimum
      // is more than 16 minimum RTTs; the RTT grew for good, there is no queue to drain.
      {"no sample near the minimum for long", milliseconds(25), {milliseconds(20)}, 20000, 0},
      // 7 x 20 ms: the last sample near the minimum came 140 ms before the phase began.
      {"a recent sample near the minimum", milliseconds(20), {milliseconds(20)}, 20000, -1},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto ack = [&](Duration d, std::int64_t inFlight) {
      rig.round(static_cast<int>(std::chrono::duration<double>(d).count() * 1e6), d, 0, false,
                inFlight);
    };
    ack(milliseconds(10), 0);  // minRTT 10 ms, btlBw 1 MB/s
    rig.peer.state() = bbrState::drain;
    ack(milliseconds(10), 0);
    ASSERT_EQ(rig.b.state(), bbrState::probeBw) << c.name;
    for (int i = 0; i < 7; i++) ack(c.lead, c.inFlight);
    ASSERT_EQ(rig.peer.cycleIdx(), 1) << c.name;
    ASSERT_EQ(rig.peer.pacingGain(), 0.75) << c.name;
    int ended = -1;
    for (std::size_t i = 0; i < c.acks.size(); i++) {
      ack(c.acks[i], c.inFlight);
      if (rig.peer.cycleIdx() != 1) {
        ended = static_cast<int>(i);
        break;
      }
      // Held: still paced below the bandwidth.
      EXPECT_DOUBLE_EQ(rig.b.pacingRate(), 0.75e6) << c.name << " " << i;
    }
    EXPECT_EQ(ended, c.endsAt) << c.name;
    if (ended >= 0) {
      EXPECT_EQ(rig.peer.cycleIdx(), 2) << c.name;
    }
    EXPECT_DOUBLE_EQ(rig.b.btlBw(), 1e6) << c.name;
  }
}

TEST(Bbr, ApplicationLimitedSamples) {
  // btlBw 2 MB/s, minRTT 10 ms, bdp 20000 bytes. A sample of 1 MB/s is application-limited
  // unless said otherwise; it counts only when a queue has built up (latest RTT above 1.5 ×
  // minRTT with at least half the bdp in flight).
  const struct {
    const char* name;
    bool appLimited;
    int bytes;
    Duration rtt;
    std::int64_t inFlight;
    bool counts;
  } cases[] = {
      {"not limited", false, 10000, milliseconds(10), 0, true},
      {"limited, lower", true, 10000, milliseconds(10), 100000, false},
      {"limited, at btlBw", true, 20000, milliseconds(10), 0, true},
      {"limited, queue built", true, 16000, milliseconds(16), 10000, true},
      {"limited, rtt only 1.5 ×", true, 15000, milliseconds(15), 100000, false},
      {"limited, too little in flight", true, 16000, milliseconds(16), 9999, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.round(20000);
    ASSERT_EQ(rig.b.btlBw(), 2e6);
    const std::uint64_t next = rig.peer.round() + 1;
    rig.round(c.bytes, c.rtt, 0, c.appLimited, c.inFlight);
    ASSERT_EQ(rig.peer.round(), next);
    const bwSample& s = rig.peer.slot(next);
    EXPECT_EQ(s.round == next, c.counts) << c.name;
    if (c.counts) {
      EXPECT_DOUBLE_EQ(s.bw, c.bytes / std::chrono::duration<double>(c.rtt).count()) << c.name;
    }
    EXPECT_EQ(rig.b.btlBw(), 2e6) << c.name;  // the older, higher sample still rules
  }
}

TEST(Bbr, BandwidthFilterForgetsAfterTenRounds) {
  Rig rig;
  rig.round(30000);  // 3 MB/s in round 1
  for (int i = 0; i < 9; i++) {
    rig.round(10000);
    EXPECT_EQ(rig.b.btlBw(), 3e6) << "round " << rig.peer.round();
  }
  rig.round(10000);  // round 11: the sample of round 1 is 10 rounds old
  EXPECT_EQ(rig.b.btlBw(), 1e6);

  // Several samples in one round keep the largest.
  Rig two;
  sentPacket a, b;
  a.sent = two.now;
  a.size = 5000;
  two.b.onSent(a, 0, two.now);
  b.sent = two.now;
  b.size = 20000;
  two.b.onSent(b, 5000, two.now);
  two.rtt.update(milliseconds(10), Duration{0});
  std::vector<sentPacket*> first = {&a};
  two.b.onAcked(first, 20000, two.rtt, two.now + milliseconds(10));  // 0.5 MB/s, round 1
  std::vector<sentPacket*> second = {&b};
  two.b.onAcked(second, 0, two.rtt, two.now + milliseconds(20));  // 25000 B / 20 ms
  EXPECT_EQ(two.peer.round(), 1u);
  EXPECT_EQ(two.b.btlBw(), 1.25e6);
}

TEST(Bbr, ZeroIntervalTakesNoSample) {
  Rig rig;
  sentPacket p;
  p.sent = rig.now;
  p.size = 5000;
  rig.b.onSent(p, 0, rig.now);
  rig.rtt.update(microseconds(1), Duration{0});
  std::vector<sentPacket*> acked = {&p};
  rig.b.onAcked(acked, 0, rig.rtt, rig.now);  // same instant as the send
  EXPECT_EQ(rig.b.btlBw(), 0);
  EXPECT_EQ(rig.b.window(), 43200);
  EXPECT_EQ(rig.peer.round(), 1u);
}

TEST(Bbr, MinRTTWindow) {
  const base::TimePoint now = t0 + seconds(60);
  const struct {
    const char* name;
    Duration minRTT;
    Duration minAge;
    Duration recent;
    Duration recentAge;
    Duration sample;  // 0: the statistics hold no sample
    Duration wantMin;
    Duration wantMinAge;
    Duration wantRecent;
    Duration wantRecentAge;
  } cases[] = {
      // The estimate expires into the recent minimum, with its timestamp.
      {"expires into recent", milliseconds(50), seconds(11), milliseconds(80), seconds(2),
       milliseconds(90), milliseconds(80), seconds(2), milliseconds(80), seconds(2)},
      {"recent expired too", milliseconds(50), seconds(11), milliseconds(80), seconds(6),
       milliseconds(90), milliseconds(90), Duration{0}, milliseconds(90), Duration{0}},
      {"not yet 10 s", milliseconds(50), seconds(10), milliseconds(80), seconds(2),
       milliseconds(90), milliseconds(50), seconds(10), milliseconds(80), seconds(2)},
      {"lower sample", milliseconds(50), seconds(3), milliseconds(80), seconds(2), milliseconds(40),
       milliseconds(40), Duration{0}, milliseconds(40), Duration{0}},
      {"equal sample restamps", milliseconds(50), seconds(9), milliseconds(60), seconds(4),
       milliseconds(50), milliseconds(50), Duration{0}, milliseconds(50), Duration{0}},
      {"first sample", Duration{0}, Duration{0}, Duration{0}, Duration{0}, milliseconds(70),
       milliseconds(70), Duration{0}, milliseconds(70), Duration{0}},
      {"no sample yet", Duration{0}, Duration{0}, Duration{0}, Duration{0}, Duration{0},
       Duration{0}, Duration{0}, Duration{0}, Duration{0}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.peer.minRTT() = c.minRTT;
    rig.peer.minRTTStamp() = now - c.minAge;
    rig.peer.recentMin() = c.recent;
    rig.peer.recentMinStamp() = now - c.recentAge;
    rttStats rtt;
    if (c.sample != Duration{0}) rtt.update(c.sample, Duration{0});
    rig.peer.updateMinRTT(rtt, now);
    EXPECT_EQ(rig.peer.minRTT(), c.wantMin) << c.name;
    EXPECT_EQ(rig.peer.recentMin(), c.wantRecent) << c.name;
    if (c.wantMin != Duration{0}) {
      EXPECT_EQ(rig.peer.minRTTStamp(), now - c.wantMinAge) << c.name;
    }
    if (c.wantRecent != Duration{0}) {
      EXPECT_EQ(rig.peer.recentMinStamp(), now - c.wantRecentAge) << c.name;
    }
  }
}

TEST(Bbr, LossExitFromStartup) {
  Rig rig;
  rig.round(kMss);   // round 1 opens the first measurement interval
  rig.round(60000);  // 6 MB/s, no loss
  ASSERT_EQ(rig.b.btlBw(), 6e6);
  // Two rounds with 25 % lost and 40000 bytes moved (at least 20 segments).
  rig.round(30000, milliseconds(10), 10000);
  EXPECT_EQ(rig.peer.lossRounds(), 1);
  EXPECT_EQ(rig.b.state(), bbrState::startup);
  // More than a bdp stays in flight, so drain does not end at once.
  rig.round(30000, milliseconds(10), 10000, false, 1 << 20);
  EXPECT_EQ(rig.b.state(), bbrState::drain);
  EXPECT_EQ(rig.peer.pacingGain(), kDrainPacingGain);
  EXPECT_TRUE(rig.peer.lossExit());
  // Capped at the interval's delivery rate: 121350 bytes over the 30 ms since it opened.
  const double held = 121350 / 0.030;
  EXPECT_DOUBLE_EQ(rig.peer.policedBw(), held);
  EXPECT_EQ(rig.peer.policedHold(), 48u);
  EXPECT_EQ(rig.peer.policedUntil(), rig.peer.round() + 48);
  EXPECT_DOUBLE_EQ(rig.b.heldRate(), held);
  EXPECT_DOUBLE_EQ(rig.b.pacingRate(), held);
  EXPECT_DOUBLE_EQ(rig.b.deliveryRate(), held);

  // The hold lasts 48 rounds (loss-free rounds; bytes in flight above the bdp keep drain).
  // By its end the 6 MB/s sample has aged out and btlBw (3 MB/s) is below the held rate.
  const std::uint64_t until = rig.peer.policedUntil();
  while (rig.peer.round() + 1 < until) rig.round(30000, milliseconds(10), 0, false, 1 << 20);
  EXPECT_EQ(rig.b.btlBw(), 3e6);
  EXPECT_DOUBLE_EQ(rig.b.heldRate(), held);
  EXPECT_DOUBLE_EQ(rig.b.pacingRate(), 3e6);  // min(btlBw, held), without gain
  rig.round(30000, milliseconds(10), 0, false, 1 << 20);
  EXPECT_EQ(rig.b.heldRate(), 0);
  EXPECT_EQ(rig.b.state(), bbrState::drain);
  EXPECT_DOUBLE_EQ(rig.b.pacingRate(), 3e6 * kDrainPacingGain);
}

TEST(Bbr, LossRoundsNeedEnoughTraffic) {
  const struct {
    const char* name;
    int bytes, lost;
    bool exits;
  } cases[] = {
      {"20 % of 20 segments", 21600, 5400, true},
      {"just under 20 %", 21601, 5399, false},
      {"too few bytes", 21599, 5400, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.round(kMss);
    rig.round(c.bytes, milliseconds(10), c.lost, false, 1 << 20);
    rig.round(c.bytes, milliseconds(10), c.lost, false, 1 << 20);
    EXPECT_EQ(rig.b.state() == bbrState::drain, c.exits) << c.name;
    EXPECT_EQ(rig.peer.lossExit(), c.exits) << c.name;
  }
}

// A controller past startup (so that only the interval judgement acts), fed intervals of
// four 10-ms rounds.
struct ProbeRig : Rig {
  ProbeRig() {
    round(kMss);  // opens the first interval
    peer.state() = bbrState::probeBw;
    peer.cwndGain() = 2;
    peer.pacingGain() = 1;
    // Finish the first interval without judging anything in it.
    for (int i = 0; i < 3; i++) round(kMss);
  }
};

TEST(Bbr, PolicerCandidateAndConfirmation) {
  ProbeRig rig;
  ASSERT_EQ(rig.peer.round(), 4u);
  rig.interval(30000, 10000);  // 25 % lost at 3 MB/s: a candidate
  EXPECT_DOUBLE_EQ(rig.peer.policedBw(), 3e6);
  EXPECT_EQ(rig.peer.policedHold(), 0u);
  EXPECT_EQ(rig.b.heldRate(), 0);
  rig.interval(40000, 12000);  // 4 MB/s: more than 12.5 % away, a new candidate
  EXPECT_DOUBLE_EQ(rig.peer.policedBw(), 4e6);
  EXPECT_EQ(rig.peer.policedHold(), 0u);
  rig.interval(35500, 10000);  // 3.55 MB/s: within 12.5 % of 4 MB/s, confirmed
  EXPECT_DOUBLE_EQ(rig.peer.policedBw(), (3.55e6 + 4e6) / 2);
  EXPECT_EQ(rig.peer.policedHold(), 48u);
  EXPECT_EQ(rig.peer.policedUntil(), 16u + 48);
  EXPECT_DOUBLE_EQ(rig.b.heldRate(), 3.775e6);
  EXPECT_DOUBLE_EQ(rig.b.pacingRate(), 3.775e6);
}

TEST(Bbr, PolicerHoldDoublesUpTo384Rounds) {
  ProbeRig rig;
  rig.interval(30000, 10000);
  rig.interval(30000, 10000);
  ASSERT_EQ(rig.peer.policedHold(), 48u);
  std::vector<std::uint64_t> holds;
  while (holds.size() < 5) {
    const bool holding = rig.peer.round() + 4 < rig.peer.policedUntil();
    // Clean while the hold lasts; at the judgement after it, 10 % loss at a rate within
    // 12.5 %, which counts as lossy once a hold was confirmed (5 % level).
    const std::uint64_t before = rig.peer.policedUntil();
    if (holding) {
      rig.interval(30000, 0);
    } else {
      rig.interval(31000, 3000);
    }
    if (rig.peer.policedUntil() != before) {
      holds.push_back(rig.peer.policedHold());
      EXPECT_EQ(rig.peer.policedUntil(), rig.peer.round() + rig.peer.policedHold());
      EXPECT_DOUBLE_EQ(rig.peer.policedBw(), 3e6);  // a confirmed rate is not averaged again
    }
  }
  EXPECT_EQ(holds, (std::vector<std::uint64_t>{96, 192, 384, 384, 384}));
}

TEST(Bbr, PolicerCandidateExpires) {
  ProbeRig rig;
  rig.interval(30000, 10000);
  ASSERT_GT(rig.peer.policedBw(), 0);
  // A loss-free interval forgets the candidate only 192 rounds after the last hold ended
  // (no hold yet: round 192).
  while (rig.peer.round() + 4 < 192) {
    rig.interval(30000, 0);
    ASSERT_GT(rig.peer.policedBw(), 0) << rig.peer.round();
  }
  rig.interval(30000, 0);
  EXPECT_EQ(rig.peer.round(), 192u);
  EXPECT_EQ(rig.peer.policedBw(), 0);
  EXPECT_EQ(rig.peer.policedHold(), 0u);
}

TEST(Bbr, IntervalsThatAreNotJudged) {
  const struct {
    const char* name;
    int bytes, lost;
    bool appLimited;
  } cases[] = {
      // 4 × (10000 + 3000) = 52000 bytes < 40 segments (54000).
      {"too little moved", 10000, 3000, false},
      {"application-limited sample", 30000, 10000, true},
  };
  for (const auto& c : cases) {
    ProbeRig rig;
    for (int i = 0; i < 4; i++)
      rig.round(c.bytes, milliseconds(10), c.lost, c.appLimited && i == 1);
    EXPECT_EQ(rig.peer.policedBw(), 0) << c.name;
  }
}

TEST(Bbr, HeldRateIsCorrectedOnceThenTheDetectorSwitchesOff) {
  Rig rig;
  rig.round(kMss);
  rig.round(60000);
  rig.round(30000, milliseconds(10), 10000);
  rig.round(30000, milliseconds(10), 10000);
  ASSERT_TRUE(rig.peer.lossExit());
  const std::uint64_t heldFrom = rig.peer.heldFrom();
  const std::uint64_t until = rig.peer.policedUntil();
  // Loss goes on during the hold. The first judged interval comes 4 rounds in (too early to
  // correct), the next 8 rounds in: the rate is corrected to what was delivered.
  rig.interval(20000, 10000);
  EXPECT_FALSE(rig.peer.corrected());
  rig.interval(20000, 10000);
  EXPECT_TRUE(rig.peer.corrected());
  EXPECT_DOUBLE_EQ(rig.peer.policedBw(), 2e6);
  EXPECT_EQ(rig.peer.heldFrom(), heldFrom + 8);
  EXPECT_EQ(rig.peer.policedUntil(), until);
  // Loss persists 8 rounds after the correction: switched off for 192 rounds and, since
  // startup was left for loss, back to startup.
  rig.interval(20000, 10000);
  EXPECT_TRUE(rig.peer.corrected());
  rig.interval(20000, 10000);
  const std::uint64_t off = rig.peer.round();
  EXPECT_EQ(rig.peer.policedBw(), 0);
  EXPECT_EQ(rig.peer.policedUntil(), off);
  EXPECT_EQ(rig.peer.policeOff(), off + 192);
  EXPECT_FALSE(rig.peer.corrected());
  EXPECT_FALSE(rig.peer.lossExit());
  EXPECT_EQ(rig.b.state(), bbrState::startup);
  EXPECT_EQ(rig.peer.pacingGain(), kStartupGain);
  EXPECT_EQ(rig.peer.cwndGain(), kStartupGain);
  EXPECT_EQ(rig.b.heldRate(), 0);

  // While off, heavy loss in startup does not cause a loss exit, nor do lossy intervals leave
  // a candidate.
  rig.round(30000, milliseconds(10), 10000, false, 1 << 20);
  rig.round(30000, milliseconds(10), 10000, false, 1 << 20);
  EXPECT_EQ(rig.b.state(), bbrState::startup);
  EXPECT_FALSE(rig.peer.lossExit());
  while (rig.peer.round() + 1 < off + 192) {
    rig.round(30000, milliseconds(10), 10000, false, 1 << 20);
    ASSERT_EQ(rig.peer.policedBw(), 0) << rig.peer.round();
    ASSERT_FALSE(rig.peer.lossExit());
  }
  // From round off + 192 on it acts again: the next judged interval leaves a candidate.
  while (rig.peer.policedBw() == 0 && rig.peer.round() < off + 200) {
    rig.round(30000, milliseconds(10), 10000, false, 1 << 20);
  }
  EXPECT_GT(rig.peer.policedBw(), 0);
  EXPECT_LE(rig.peer.round(), off + 196);
}

TEST(Bbr, CleanIntervalInAHoldAllowsANewCorrection) {
  ProbeRig rig;
  rig.interval(30000, 10000);
  rig.interval(30000, 10000);
  ASSERT_EQ(rig.peer.policedHold(), 48u);
  rig.interval(30000, 10000);  // 4 rounds in: not judged
  rig.interval(25000, 10000);  // 8 rounds in: corrected
  ASSERT_TRUE(rig.peer.corrected());
  EXPECT_DOUBLE_EQ(rig.peer.policedBw(), 2.5e6);
  rig.interval(25000, 0);
  rig.interval(25000, 0);  // loss below 5 %: the correction is forgotten
  EXPECT_FALSE(rig.peer.corrected());
  rig.interval(22000, 10000);
  rig.interval(22000, 10000);  // a second correction, not a switch-off
  EXPECT_TRUE(rig.peer.corrected());
  EXPECT_DOUBLE_EQ(rig.peer.policedBw(), 2.2e6);
  EXPECT_EQ(rig.peer.policeOff(), 0u);
}

// A hold that loses 0.5 % to 5 % of its bytes, 8 rounds or more in, sits a little above the
// policer's rate (whose bucket is dry by then): it is trimmed to the interval's delivery
// rate, once a hold. Less loss leaves it; 5 % or more is the correction's.
TEST(Bbr, LightlyLossyHoldIsTrimmedOnce) {
  const struct {
    const char* name;
    int lost;  // bytes per 25000-byte round
    bool trimmed, corrected;
  } cases[] = {
      {"no loss", 0, false, false},
      {"0.4 %", 100, false, false},
      {"0.8 %", 200, true, false},
      {"3.8 %", 1000, true, false},
      {"28 %", 10000, false, true},
  };
  for (const auto& c : cases) {
    ProbeRig rig;
    rig.interval(30000, 10000);
    rig.interval(30000, 10000);
    ASSERT_EQ(rig.peer.policedHold(), 48u) << c.name;
    const double held = rig.peer.policedBw();
    rig.interval(30000, 0);  // 4 rounds in: not judged
    rig.interval(25000, c.lost);
    EXPECT_EQ(rig.peer.corrected(), c.corrected) << c.name;
    if (c.trimmed || c.corrected) {
      EXPECT_DOUBLE_EQ(rig.peer.policedBw(), 2.5e6) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(rig.peer.policedBw(), held) << c.name;
    }
    if (!c.trimmed) continue;
    rig.interval(22000, 1000);  // lightly lossy again: once a hold
    EXPECT_DOUBLE_EQ(rig.peer.policedBw(), 2.5e6) << c.name;
    EXPECT_FALSE(rig.peer.corrected()) << c.name;
  }
}

// A hold that ends just after a correction leaves the flag set; the next hold starts with a
// correction of its own available instead of switching the detector off at its first lossy
// judgement.
TEST(Bbr, EachHoldMayBeCorrectedOnce) {
  ProbeRig rig;
  rig.interval(30000, 10000);
  rig.peer.corrected() = true;  // left over from an earlier hold
  rig.interval(30000, 10000);   // confirms a new hold
  ASSERT_EQ(rig.peer.policedHold(), 48u);
  EXPECT_FALSE(rig.peer.corrected());
  rig.interval(30000, 10000);
  rig.interval(26000, 10000);
  EXPECT_TRUE(rig.peer.corrected());
  EXPECT_DOUBLE_EQ(rig.peer.policedBw(), 2.6e6);
  EXPECT_EQ(rig.peer.policeOff(), 0u);
  EXPECT_GT(rig.b.heldRate(), 0);
}

}  // namespace
}  // namespace mirvak::session

namespace mirvak::session {
namespace {

// Packets sent on a fixed schedule, each one passing or dropped by the path. A passing
// packet is acknowledged one RTT after it was sent; the dropped ones sent three or more
// places before it are declared lost right after that acknowledgement, as the session's
// loss detection does. Records when the controller left startup.
struct Flow {
  rttStats rtt;
  bbr b{kMss, rtt};
  bbrPeer peer{b};
  base::TimePoint now = t0;
  Duration delay = milliseconds(40);
  base::TimePoint exitedAt{};
  std::uint64_t exitRound = 0;
  double heldAtExit = 0;

  // Sends `count` packets `gap` apart from now; packet i passes when pass(i), and is
  // marked application-limited when limited(i).
  void run(int count, Duration gap, const std::function<bool(int)>& pass,
           const std::function<bool(int)>& limited = {}) {
    struct Pkt {
      sentPacket p;
      bool passes = false;
      bool resolved = false;
    };
    std::deque<Pkt> pkts;  // references stay valid while it grows at the back
    std::int64_t inFlight = 0;
    std::size_t nextAck = 0;  // the first passing packet not yet acknowledged, if any
    const base::TimePoint start = now;
    int i = 0;
    for (;;) {
      while (nextAck < pkts.size() && !pkts[nextAck].passes) nextAck++;
      const bool ackDue = nextAck < pkts.size();
      const base::TimePoint sendAt = start + i * gap;
      if (i < count && (!ackDue || sendAt < pkts[nextAck].p.sent + delay)) {
        now = sendAt;
        if (limited && limited(i)) b.onAppLimited(inFlight);
        Pkt& k = pkts.emplace_back();
        k.p.sent = now;
        k.p.size = kMss;
        k.passes = pass(i);
        b.onSent(k.p, inFlight, now);
        inFlight += kMss;
        i++;
        continue;
      }
      if (!ackDue) break;
      Pkt& a = pkts[nextAck];
      now = a.p.sent + delay;
      a.resolved = true;
      inFlight -= kMss;
      rtt.update(delay, Duration{0});
      std::vector<sentPacket*> acked = {&a.p};
      b.onAcked(acked, inFlight, rtt, now);
      std::vector<sentPacket*> lost;
      for (std::size_t j = 0; j + 3 <= nextAck; j++) {
        if (pkts[j].resolved) continue;
        pkts[j].resolved = true;
        inFlight -= kMss;
        lost.push_back(&pkts[j].p);
      }
      if (!lost.empty()) b.onLost(lost, now);
      nextAck++;
      if (exitedAt == base::TimePoint{} && b.state() != bbrState::startup) {
        exitedAt = now;
        exitRound = b.round();
        heldAtExit = b.heldRate();
      }
    }
  }
};

constexpr Duration kGap = microseconds(100);  // 13.5 MB/s of 1350-byte packets
constexpr double kBurstRate = kMss / 100e-6;

// A policer with a deep bucket: 200 packets pass at 13.5 MB/s (btlBw reaches that), then the
// bucket is dry and one packet in n passes. The first drop (packet 201, sent at 20.1 ms)
// shows at the acknowledgement of packet 210 at 61 ms; with one in ten passing, the
// acknowledgements of 220 and 230 bring the watch to 20 segments and startup ends at 63 ms,
// long before the second round ends (80 ms) that two heavy-loss rounds would need. With
// one in 25 passing, the acknowledgement of packet 225 (62.5 ms) that reveals the first 22
// losses counts too, so the next passing packet's (250, at 65 ms) gives the two passes a
// rate needs, and startup ends then. The rate held then is provisional; one minimum RTT of
// send times later it is the passed rate exactly.
TEST(BbrWatch, DeepBucketEndsStartupAtOnceAndHoldsThePassedRate) {
  const struct {
    int every;
    Duration exit;
  } cases[] = {{10, microseconds(63000)}, {25, microseconds(65000)}};
  for (const auto& c : cases) {
    Flow f;
    f.run(800, kGap, [&](int i) { return i < 200 || i % c.every == 0; });
    ASSERT_NE(f.exitedAt, base::TimePoint{}) << c.every;
    EXPECT_EQ(f.exitedAt, t0 + c.exit) << c.every;
    EXPECT_TRUE(f.peer.lossExit()) << c.every;
    EXPECT_GT(f.heldAtExit, 0) << c.every;
    EXPECT_LE(f.heldAtExit, kBurstRate / 3) << c.every;
    EXPECT_EQ(f.peer.policedHold(), 48u) << c.every;
    EXPECT_EQ(f.peer.policedUntil(), f.exitRound + 48) << c.every;
    // Refined: 1350 bytes per n packet gaps between the first and the last packet that
    // passed.
    const double passed = kBurstRate / c.every;
    EXPECT_NEAR(f.b.heldRate(), passed, 1e-6 * passed) << c.every;
    EXPECT_NEAR(f.b.pacingRate(), passed, 1e-6 * passed) << c.every;
    EXPECT_NE(f.b.state(), bbrState::startup) << c.every;
  }
}

// A random loss while the bucket still has tokens opens a watch that sees little loss; the
// bucket's first drop then starts a new one, so the burst before it does not count.
TEST(BbrWatch, EarlierRandomLossDoesNotBlurTheFirstDrops) {
  Flow f;
  f.run(900, kGap, [](int i) { return i != 50 && (i < 300 || i % 10 == 0); });
  ASSERT_NE(f.exitedAt, base::TimePoint{});
  // The bucket's first drop (packet 301, sent at 30.1 ms) shows at 71 ms.
  EXPECT_LE(f.exitedAt, t0 + milliseconds(74));
  EXPECT_LE(f.heldAtExit, kBurstRate / 3);
  EXPECT_NEAR(f.b.heldRate(), 1.35e6, 1e-6 * 1.35e6);
}

// Heavy loss that does not look like a dry bucket leaves startup to its other exits.
TEST(BbrWatch, NoVerdictWithoutADryBucket) {
  const struct {
    const char* name;
    Duration gap;  // of the lossy part
    std::function<bool(int)> pass;
    std::function<bool(int)> limited;
    Duration delay = milliseconds(40);  // of the lossy part
    bool leavesStartup = false;         // on its queue test, without a hold
  } cases[] = {
      // A full buffer: twice the rate sent, every second packet passes, at btlBw.
      {"passes at btlBw", microseconds(50), [](int i) { return i < 200 || i % 2 == 0; }, {}},
      // Half of btlBw passes: above a third.
      {"passes at half of btlBw", microseconds(100), [](int i) { return i < 200 || i % 2 == 0; },
       {}},
      // Light random loss: one in ten lost.
      {"10 % lost", microseconds(100), [](int i) { return i < 200 || i % 10 != 5; }, {}},
      // The dry bucket's pattern, but the sender was application-limited.
      {"application-limited", microseconds(100), [](int i) { return i < 200 || i % 10 == 0; },
       [](int i) { return i >= 200; }},
      // The dry bucket's pattern, but what passes comes back behind a queue of more than
      // the minimum RTT: a drop-tail buffer overrun by a burst. Startup ends on the loss
      // behind that queue, but no rate is held.
      {"behind a full queue", microseconds(100), [](int i) { return i < 200 || i % 10 == 0; },
       {}, milliseconds(80), true},
  };
  for (const auto& c : cases) {
    Flow f;
    f.run(200, kGap, [](int) { return true; });
    // The lossy part ends before 40 ms, so the second round (two heavy-loss rounds) never
    // ends within it.
    f.delay = c.delay;
    f.run(static_cast<int>(milliseconds(18) / c.gap), c.gap,
          [&](int i) { return c.pass(i + 200); },
          c.limited ? std::function<bool(int)>([&](int i) { return c.limited(i + 200); })
                    : std::function<bool(int)>{});
    EXPECT_EQ(f.b.state() != bbrState::startup, c.leavesStartup) << c.name;
    EXPECT_EQ(f.b.heldRate(), 0) << c.name;
    EXPECT_FALSE(f.peer.lossExit()) << c.name;
  }
}

// A loss in startup ends it when a queue stands in front of the bottleneck: the latest RTT
// sample and every one of the current round above minRTT + minRTT / 8, the margin kept
// within [4 ms, 16 ms]. A queue without loss, or a loss without a queue (random loss), or a
// lone late sample, leaves startup running. Startup's rounds here double their bytes, so
// the bandwidth keeps growing and only this test can end it; the rounds before the last
// take `minRTT`, the one before the last `before` and the last one `last`, with a loss.
TEST(BbrQueueExit, LossBehindAStandingQueueEndsStartup) {
  const struct {
    const char* name;
    Duration minRTT, before, last;
    int lost;
    bool leaves;
  } cases[] = {
      {"no queue", milliseconds(40), milliseconds(40), milliseconds(40), kMss, false},
      {"within the margin", milliseconds(40), milliseconds(45), milliseconds(45), kMss, false},
      {"a standing queue", milliseconds(40), milliseconds(46), milliseconds(46), kMss, true},
      {"a queue but no loss", milliseconds(40), milliseconds(60), milliseconds(60), 0, false},
      {"a lone late sample", milliseconds(40), milliseconds(40), milliseconds(60), kMss, false},
      {"late, then on time", milliseconds(40), milliseconds(60), milliseconds(40), kMss, false},
      // minRTT / 8 is 1.25 ms; the margin is 4 ms.
      {"short path, within 4 ms", milliseconds(10), microseconds(13900), microseconds(13900),
       kMss, false},
      {"short path, queue", milliseconds(10), microseconds(14100), microseconds(14100), kMss,
       true},
      // minRTT / 8 is 25 ms; the margin is 16 ms.
      {"long path, within 16 ms", milliseconds(200), milliseconds(216), milliseconds(216), kMss,
       false},
      {"long path, queue", milliseconds(200), milliseconds(217), milliseconds(217), kMss, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    int bytes = 20000;
    for (int i = 0; i < 4; i++, bytes *= 2) rig.round(bytes, c.minRTT);
    rig.round(bytes, c.before);
    bytes *= 2;
    rig.round(bytes, c.last, c.lost);
    EXPECT_EQ(rig.b.state() != bbrState::startup, c.leaves) << c.name;
    // Not a policer: no rate is held, and a detector that switches itself off later has no
    // startup to return to.
    EXPECT_EQ(rig.b.heldRate(), 0) << c.name;
    EXPECT_FALSE(rig.peer.lossExit()) << c.name;
    EXPECT_EQ(rig.peer.watchUntil() != 0, c.leaves) << c.name;
  }
}

// After startup ended on a loss behind a queue, the losses still to come of the packets it
// sent into the full buffer belong to that buffer: they open no loss watch (which would set
// them against what the drain phase sends, a third of the bandwidth and all of it
// delivered, and take the buffer for a policer). A loss of a packet sent after the exit
// opens one.
TEST(BbrQueueExit, OverflowLossesAfterTheExitOpenNoWatch) {
  Rig rig;
  int bytes = 20000;
  for (int i = 0; i < 4; i++, bytes *= 2) rig.round(bytes, milliseconds(40));
  rig.round(bytes, milliseconds(46));
  rig.round(2 * bytes, milliseconds(46), kMss);
  ASSERT_NE(rig.b.state(), bbrState::startup);
  ASSERT_NE(rig.peer.watchUntil(), 0u);
  const base::TimePoint exit = rig.now;
  ASSERT_EQ(rig.peer.watchFrom(), base::TimePoint{});
  const struct {
    const char* name;
    base::TimePoint sent;
    bool opens;
  } cases[] = {
      {"sent well before the exit", exit - milliseconds(30), false},
      {"sent just before the exit", exit - microseconds(1), false},
      {"sent at the exit", exit, false},
      {"sent after the exit", exit + microseconds(1), true},
  };
  for (const auto& c : cases) {
    rig.peer.watchFrom() = {};
    sentPacket l;
    l.sent = c.sent;
    l.size = kMss;
    std::vector<sentPacket*> lost = {&l};
    rig.now = std::max(rig.now, c.sent + milliseconds(40));
    rig.b.onLost(lost, rig.now);
    EXPECT_EQ(rig.peer.watchFrom() == c.sent, c.opens) << c.name;
    EXPECT_EQ(rig.b.heldRate(), 0) << c.name;
  }
}

// After startup ended on a loss behind a queue, the loss watch stays armed while the
// bandwidth filter still holds startup's estimate (10 rounds): a policer behind that queue
// whose bucket runs dry then is found at once and its rate held. Later, the same pattern is
// left to the interval judgement.
TEST(BbrQueueExit, WatchStaysArmedForTenRounds) {
  const struct {
    const char* name;
    int cleanBetween;  // packets that all pass between the queue exit and the dry bucket
    bool held;
  } cases[] = {
      {"dry at once", 0, true},
      // 2 more rounds of 40 ms at 100 us a packet (the full buffer took 2).
      {"dry two rounds later", 800, true},
      // 12 more.
      {"dry twelve rounds later", 4800, false},
  };
  for (const auto& c : cases) {
    Flow f;
    f.run(200, kGap, [](int) { return true; });
    // A full drop-tail buffer for 50 ms: twice the rate sent, every second packet passes,
    // 20 ms late. The watch that its first loss opens sees the bandwidth pass and closes
    // after one minimum RTT of send times without a verdict.
    f.delay = milliseconds(60);
    f.run(1000, microseconds(50), [](int i) { return i % 2 == 0; });
    ASSERT_NE(f.b.state(), bbrState::startup) << c.name;
    ASSERT_EQ(f.b.heldRate(), 0) << c.name;
    f.delay = milliseconds(40);
    // The clean run starts after everything was acknowledged: the sender was idle, so its
    // first packet is application-limited, as the session marks it (and a watch that sees
    // such a packet acknowledged ends).
    if (c.cleanBetween > 0) {
      f.run(c.cleanBetween, kGap, [](int) { return true; }, [](int i) { return i == 0; });
    }
    ASSERT_EQ(f.b.heldRate(), 0) << c.name;
    // The policer's bucket runs dry: one packet in ten passes.
    f.run(400, kGap, [](int i) { return i % 10 == 1; });
    EXPECT_EQ(f.b.heldRate() > 0, c.held) << c.name;
    if (c.held) {
      EXPECT_LE(f.b.heldRate(), kBurstRate / 3) << c.name;
      EXPECT_GE(f.b.heldRate(), kBurstRate / 20) << c.name;
      EXPECT_EQ(f.peer.watchUntil(), 0u) << c.name;  // disarmed by the hold
    }
  }
}

// Startup's delay test on a datagram path. Three startup rounds of doubling bytes at the
// minimum RTT, then packets sent at the given offsets from one instant and acknowledged one
// by one (in that order, ack times rising) with the given RTT samples: a run of at least two
// samples above minRTT + clamp(minRTT / 16, 2 ms, 8 ms), spanning at least a millisecond of
// acknowledgements, from the third round on, each leaving more than a bdp in flight and not
// application-limited, ends startup at that acknowledgement.
TEST(BbrStartupDelay, RunOfLateSamplesEndsStartup) {
  struct Ack {
    double sentMs, rttMs;
  };
  const std::vector<Ack> run = {{0, 43}, {0, 43.5}, {0, 44}};
  const struct {
    const char* name;
    std::vector<Ack> acks;
    int exitsAt = -1;  // index of the acknowledgement that ends startup; -1: none
    Duration minRTT = milliseconds(40);
    int warmRounds = 3;
    bool quanta = true;
    bool appLimited = false;
    bool smallFlight = false;
  } cases[] = {
      {"a run over a millisecond", run, 2},
      {"a longer run ends at its first millisecond", {{0, 43}, {0, 43.4}, {0, 44}, {0, 45}}, 2},
      {"a run shorter than a millisecond", {{0, 43}, {0, 43.5}, {0, 43.9}}},
      {"late samples at one instant (a stalled sender)", {{0, 45}, {0, 45}, {0, 45}, {0, 45}}},
      {"an on-time sample breaks the run",
       {{0, 43}, {3, 40.5}, {0, 44}, {0, 44.5}, {0, 44.9}}},
      {"within the margin", {{0, 42.4}, {0, 42.45}, {0, 42.5}, {0, 42.5}}},
      {"application-limited", run, -1, milliseconds(40), 3, true, true},
      {"no more than a bdp in flight", run, -1, milliseconds(40), 3, true, false, true},
      {"the second round", run, -1, milliseconds(40), 1},
      {"a stream path", run, -1, milliseconds(40), 3, false},
      // 10 / 16 ms is below the 2 ms floor; 200 / 16 above the 8 ms cap.
      {"short path, queue", {{0, 12.1}, {0, 12.6}, {0, 13.1}}, 2, milliseconds(10)},
      {"short path, within 2 ms", {{0, 11.9}, {0, 11.95}, {0, 12}, {0, 12}}, -1,
       milliseconds(10)},
      {"long path, queue", {{0, 208.1}, {0, 208.6}, {0, 209.1}}, 2, milliseconds(200)},
      {"long path, within 8 ms", {{0, 207.5}, {0, 207.8}, {0, 208}, {0, 208}}, -1,
       milliseconds(200)},
  };
  for (const auto& c : cases) {
    rttStats rtt;
    bbr b(kMss, rtt, c.quanta);
    bbrPeer peer(b);
    base::TimePoint now = t0;
    int bytes = 100000;
    for (int i = 0; i < c.warmRounds; i++, bytes *= 2) {
      sentPacket p;
      p.sent = now;
      p.size = bytes;
      b.onSent(p, 0, now);
      now += c.minRTT;
      rtt.update(c.minRTT, Duration{0});
      std::vector<sentPacket*> acked = {&p};
      b.onAcked(acked, 0, rtt, now);
    }
    ASSERT_EQ(b.state(), bbrState::startup) << c.name;
    const std::int64_t flight = c.smallFlight ? 1 : 100 * peer.bdp();
    const base::TimePoint start = now;
    std::vector<sentPacket> pkts(c.acks.size());
    for (std::size_t i = 0; i < c.acks.size(); i++) {
      const auto at = start + std::chrono::duration_cast<Duration>(
                                  std::chrono::duration<double, std::milli>(c.acks[i].sentMs));
      if (c.appLimited) b.onAppLimited(flight);
      pkts[i].sent = at;
      pkts[i].size = kMss;
      b.onSent(pkts[i], flight, at);
    }
    int exited = -1;
    for (std::size_t i = 0; i < c.acks.size(); i++) {
      const auto sample = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double, std::milli>(c.acks[i].rttMs));
      now = pkts[i].sent + sample;
      rtt.update(sample, Duration{0});
      std::vector<sentPacket*> acked = {&pkts[i]};
      b.onAcked(acked, flight, rtt, now);
      if (exited < 0 && b.state() != bbrState::startup) exited = static_cast<int>(i);
    }
    EXPECT_EQ(exited, c.exitsAt) << c.name;
    EXPECT_EQ(peer.queueExit(), c.exitsAt >= 0) << c.name;
    if (c.exitsAt < 0) continue;
    // Drain with a window of one bdp (plus three quanta of a millisecond at the bandwidth),
    // the loss watch armed for ten rounds, no rate held.
    EXPECT_EQ(b.state(), bbrState::drain) << c.name;
    const std::int64_t quantum =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(b.btlBw() * 0.001), kMss, 65536);
    EXPECT_EQ(b.window(), peer.bdp() + 3 * quantum) << c.name;
    EXPECT_EQ(peer.watchUntil(), b.round() + kBwFilterRounds) << c.name;
    EXPECT_EQ(b.heldRate(), 0) << c.name;
    EXPECT_FALSE(peer.lossExit()) << c.name;
  }
}

// A small deterministic link for the controller alone: one sender that sends whenever the
// window and the pacing allow, a token-bucket policer (optional), a drop-tail bottleneck
// queue of a given rate and size, a fixed propagation delay, and an acknowledgement for
// every packet that gets through. Loss is declared like the session's loss detection does
// it: a packet is lost once one sent three packets later is acknowledged (or, with nothing
// left to acknowledge, after a time-out).
class LinkModel {
 public:
  struct Params {
    double bottleneck;   // bytes per second
    base::Duration rtt;  // propagation, both ways
    std::int64_t queueBytes;
    double policerRate = 0;  // bytes per second; 0: no policer
    double bucketBytes = 0;
    // The policer judges packets as they leave the queue (a router whose queue feeds its
    // policing filter) instead of as they arrive.
    bool policerAfterQueue = false;
    bool quanta = false;  // the controller of a datagram path (paced in quanta)
  };

  explicit LinkModel(Params p) : prm_(p), tokens_(p.bucketBytes) {}

  // Per-second observation of the controller and the traffic.
  struct Second {
    double goodput = 0;  // bytes acknowledged in that second
    double lost = 0;     // bytes declared lost in that second
    bbrState state = bbrState::startup;
    double btlBw = 0;
    double held = 0;
    double pacing = 0;
    base::Duration srtt{0};
  };

  std::vector<Second> run(base::Duration length) {
    std::vector<Second> out;
    const base::TimePoint end = now_ + length;
    base::TimePoint nextTick = now_ + seconds(1);
    Second cur;
    while (now_ < end) {
      while (canSend() && now_ >= nextSend_) send();
      // The next event: an acknowledgement, the pacing time, a time-out or the tick.
      base::TimePoint next = nextTick;
      if (!acks_.empty()) next = std::min(next, acks_.front()->ackAt);
      if (canSend()) next = std::min(next, std::max(nextSend_, now_));
      const base::TimePoint timeout = lastSend_ + milliseconds(500);
      if (acks_.empty() && inFlight_ > 0) next = std::min(next, timeout);
      now_ = std::max(now_, next);

      ackDue(cur);
      if (acks_.empty() && inFlight_ > 0 && now_ >= timeout) declareAllLost(cur);
      if (now_ >= nextTick) {
        cur.state = b_.state();
        cur.btlBw = b_.btlBw();
        cur.held = b_.heldRate();
        cur.pacing = b_.pacingRate();
        cur.srtt = rtt_.smoothed;
        out.push_back(cur);
        cur = Second{};
        nextTick += seconds(1);
      }
    }
    return out;
  }

  // Switches the policing detector off for good (for comparison runs).
  void disableDetector() { bbrPeer(b_).policeOff() = ~std::uint64_t{0}; }

 private:
  struct Flight {
    sentPacket pkt;
    std::uint64_t seq = 0;
    bool dropped = false;
    bool resolved = false;
    base::TimePoint ackAt{};
  };

  bool canSend() const { return inFlight_ + kMss <= b_.window(); }

  void send() {
    Flight& f = flights_.emplace_back();
    f.seq = seq_++;
    f.pkt.sent = now_;
    f.pkt.size = kMss;
    b_.onSent(f.pkt, inFlight_, now_);
    inFlight_ += kMss;
    lastSend_ = now_;
    const double gapSec = kMss / b_.pacingRate();
    const auto gap =
        std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(gapSec));
    nextSend_ = std::max(nextSend_, now_ - 9 * gap) + gap;

    if (prm_.policerRate > 0 && !prm_.policerAfterQueue && !police(now_)) {
      f.dropped = true;
      return;
    }
    const base::TimePoint start = std::max(linkFree_, now_);
    const double backlog = prm_.bottleneck * std::chrono::duration<double>(start - now_).count();
    if (backlog + kMss > static_cast<double>(prm_.queueBytes)) {
      f.dropped = true;
      return;
    }
    linkFree_ = start + std::chrono::duration_cast<base::Duration>(
                            std::chrono::duration<double>(kMss / prm_.bottleneck));
    if (prm_.policerRate > 0 && prm_.policerAfterQueue && !police(linkFree_)) {
      f.dropped = true;
      return;
    }
    f.ackAt = linkFree_ + prm_.rtt;
    acks_.push_back(&f);
  }

  // Takes one packet's tokens at `at` (times only grow), false when the bucket is dry.
  bool police(base::TimePoint at) {
    tokens_ = std::min(prm_.bucketBytes,
                       tokens_ + prm_.policerRate *
                                     std::chrono::duration<double>(at - tokenStamp_).count());
    tokenStamp_ = at;
    if (tokens_ < kMss) return false;
    tokens_ -= kMss;
    return true;
  }

  void ackDue(Second& cur) {
    acked_.clear();
    std::uint64_t largest = 0;
    while (!acks_.empty() && acks_.front()->ackAt <= now_) {
      Flight* f = acks_.front();
      acks_.pop_front();
      f->resolved = true;
      inFlight_ -= f->pkt.size;
      cur.goodput += f->pkt.size;
      acked_.push_back(&f->pkt);
      largest = f->seq;
      rtt_.update(now_ - f->pkt.sent, base::Duration{0});
    }
    if (acked_.empty()) return;
    b_.onAcked(acked_, inFlight_, rtt_, now_);
    lost_.clear();
    for (Flight& f : flights_) {
      if (f.seq + 3 > largest) break;
      if (f.dropped && !f.resolved) {
        f.resolved = true;
        inFlight_ -= f.pkt.size;
        cur.lost += f.pkt.size;
        lost_.push_back(&f.pkt);
      }
    }
    if (!lost_.empty()) b_.onLost(lost_, now_);
    while (!flights_.empty() && flights_.front().resolved) flights_.pop_front();
  }

  void declareAllLost(Second& cur) {
    lost_.clear();
    for (Flight& f : flights_) {
      if (!f.resolved) {
        f.resolved = true;
        inFlight_ -= f.pkt.size;
        cur.lost += f.pkt.size;
        lost_.push_back(&f.pkt);
      }
    }
    if (!lost_.empty()) b_.onLost(lost_, now_);
    flights_.clear();
  }

  Params prm_;
  rttStats rtt_;
  bbr b_{kMss, rtt_, prm_.quanta};
  base::TimePoint now_ = t0;
  std::deque<Flight> flights_;  // unresolved packets in send order (references stay valid)
  std::deque<Flight*> acks_;    // packets that get through, in arrival order
  std::vector<sentPacket*> acked_, lost_;
  std::int64_t inFlight_ = 0;
  std::uint64_t seq_ = 0;
  base::TimePoint nextSend_{}, linkFree_{}, lastSend_{}, tokenStamp_ = t0;
  double tokens_;
};

double sum(const std::vector<LinkModel::Second>& s, std::size_t from,
           double LinkModel::Second::*field) {
  double total = 0;
  for (std::size_t i = from; i < s.size(); i++) total += s[i].*field;
  return total;
}

TEST(BbrLink, ConvergesToTheBottleneck) {
  const struct {
    const char* name;
    double rate;
    base::Duration rtt;
    double queueBdps;
  } cases[] = {
      {"10 Mbit/s, 40 ms", 1.25e6, milliseconds(40), 1},
      {"50 Mbit/s, 20 ms", 6.25e6, milliseconds(20), 1},
      {"2 Mbit/s, 100 ms", 2.5e5, milliseconds(100), 2},
      {"100 Mbit/s, 5 ms, shallow queue", 12.5e6, milliseconds(5), 0.5},
  };
  for (const auto& c : cases) {
    const double bdp = c.rate * std::chrono::duration<double>(c.rtt).count();
    LinkModel link({c.rate, c.rtt, static_cast<std::int64_t>(c.queueBdps * bdp) + 4 * kMss});
    const auto s = link.run(seconds(30));
    ASSERT_EQ(s.size(), 30u);
    const double goodput = sum(s, 20, &LinkModel::Second::goodput) / 10;
    const double lost = sum(s, 20, &LinkModel::Second::lost) / 10;
    // Full use of the bottleneck, no loss once settled, a queue of at most the one allowed.
    EXPECT_EQ(s.back().state, bbrState::probeBw) << c.name;
    EXPECT_GE(goodput, 0.95 * c.rate) << c.name;
    EXPECT_LT(lost, 0.01 * goodput) << c.name;
    EXPECT_LT(s.back().srtt, c.rtt * (1 + c.queueBdps) + milliseconds(5)) << c.name;
    EXPECT_NEAR(s.back().btlBw, c.rate, 0.1 * c.rate) << c.name;
    EXPECT_EQ(s.back().held, 0) << c.name;
  }
}

TEST(BbrLink, PolicerIsDetectedAndHeld) {
  const struct {
    const char* name;
    double link, policer, bucket;
    base::Duration rtt;
  } cases[] = {
      {"4 Mbit/s policer on 100 Mbit/s, 40 ms", 12.5e6, 5e5, 30000, milliseconds(40)},
      {"10 Mbit/s policer on 50 Mbit/s, 60 ms", 6.25e6, 1.25e6, 60000, milliseconds(60)},
      {"10 Mbit/s policer on 400 Mbit/s, 300 ms", 50e6, 1.25e6, 25000, milliseconds(300)},
      {"40 Mbit/s policer on 400 Mbit/s, 40 ms", 50e6, 5e6, 100000, milliseconds(40)},
  };
  for (const auto& c : cases) {
    LinkModel link({c.link, c.rtt, 1 << 20, c.policer, c.bucket});
    const auto s = link.run(seconds(60));
    ASSERT_EQ(s.size(), 60u);
    // Settled: the rate is held at the policer's for nearly all of the last 30 seconds, the
    // goodput is the policer's rate and the loss stays low.
    int heldSeconds = 0;
    for (std::size_t i = 30; i < s.size(); i++) {
      if (s[i].held == 0) continue;
      heldSeconds++;
      EXPECT_NEAR(s[i].held, c.policer, 0.05 * c.policer) << c.name << " t=" << i;
      EXPECT_LE(s[i].pacing, s[i].held) << c.name << " t=" << i;
    }
    EXPECT_GE(heldSeconds, 27) << c.name;
    const double goodput = sum(s, 30, &LinkModel::Second::goodput) / 30;
    const double lost = sum(s, 30, &LinkModel::Second::lost) / 30;
    EXPECT_GE(goodput, 0.95 * c.policer) << c.name;
    EXPECT_LT(lost, 0.03 * goodput) << c.name;

    LinkModel plain({c.link, c.rtt, 1 << 20, c.policer, c.bucket});
    plain.disableDetector();
    const auto p = plain.run(seconds(60));
    const double plainGoodput = sum(p, 30, &LinkModel::Second::goodput) / 30;
    const double plainLost = sum(p, 30, &LinkModel::Second::lost) / 30;
    // The same link with the detector off: about the same goodput for several times the loss.
    EXPECT_GE(goodput, 0.97 * plainGoodput) << c.name;
    EXPECT_LT(3 * lost, plainLost) << c.name;
  }
}

// Startup on a datagram path against a one-bdp drop-tail buffer (100 Mbit/s, 40 ms): the
// delay test ends it before it overfills the buffer by much (without it, startup's window of
// 2.885 bdp overfills it by about 0.9 bdp, as the stream-path controller still does), and
// the link is full from the second second on.
TEST(BbrLink, StartupBarelyOverfillsAOneBdpBuffer) {
  const double rate = 12.5e6;
  const double bdp = rate * 0.040;
  for (const bool quanta : {true, false}) {
    LinkModel::Params prm{rate, milliseconds(40), static_cast<std::int64_t>(bdp)};
    prm.quanta = quanta;
    LinkModel l(prm);
    const auto s = l.run(seconds(5));
    const double lost = sum(s, 0, &LinkModel::Second::lost);
    if (quanta) {
      EXPECT_LT(lost, 0.35 * bdp);
    } else {
      EXPECT_GT(lost, 0.5 * bdp);  // the comparison: what the test saves
    }
    EXPECT_GE(sum(s, 1, &LinkModel::Second::goodput) / 4, 0.95 * rate) << quanta;
    EXPECT_EQ(s.back().state, bbrState::probeBw) << quanta;
    EXPECT_EQ(s.back().held, 0) << quanta;
  }
}

// A deep policer behind the bottleneck's queue, as nftables' limit behind the link
// emulator's queue of links.sh: 200 Mbit/s, 40 ms, a one-bdp queue, then 20.48 Mbit/s with a
// bucket of one second of that rate plus 100 KB. On a datagram path startup ends on the
// queue, the drain phase holds a bdp in flight, and the dry bucket's first drops (packets
// sent before the exit among them) give the held rate within a round trip, so much less is
// lost in the first seconds than by the controller without the delay test.
TEST(BbrLink, DeepPolicerBehindAQueue) {
  const double rate = 25e6, policer = 2.56e6;
  std::vector<double> lostShare;
  for (const bool quanta : {true, false}) {
    LinkModel::Params prm{rate, milliseconds(40), static_cast<std::int64_t>(rate * 0.040),
                          policer, policer + 102400};
    prm.policerAfterQueue = true;
    prm.quanta = quanta;
    LinkModel l(prm);
    const auto s = l.run(seconds(8));
    const double lost = sum(s, 0, &LinkModel::Second::lost);
    const double moved = lost + sum(s, 0, &LinkModel::Second::goodput);
    lostShare.push_back(lost / moved);
    EXPECT_NEAR(s.back().held, policer, 0.05 * policer) << quanta;
    EXPECT_GE(sum(s, 1, &LinkModel::Second::goodput) / 7, 0.95 * policer) << quanta;
  }
  EXPECT_LT(lostShare[0], 0.05);
  EXPECT_LT(lostShare[0], 0.7 * lostShare[1]);
}

// The same policer with a bucket that outlasts startup's queue (four seconds of its rate):
// it runs dry only after the drain phase, when every packet sent before the exit is long
// acknowledged. The watch that the first drops open is then judged as in startup, and the
// policer's rate is still held within a few seconds.
TEST(BbrLink, DeepPolicerThatRunsDryAfterTheDrain) {
  const double rate = 25e6, policer = 2.56e6;
  LinkModel::Params prm{rate, milliseconds(40), static_cast<std::int64_t>(rate * 0.040),
                        policer, 4 * policer};
  prm.policerAfterQueue = true;
  prm.quanta = true;
  LinkModel l(prm);
  const auto s = l.run(seconds(12));
  EXPECT_NEAR(s.back().held, policer, 0.05 * policer);
  EXPECT_GE(sum(s, 6, &LinkModel::Second::goodput) / 6, 0.95 * policer);
  EXPECT_LT(sum(s, 6, &LinkModel::Second::lost), 0.03 * sum(s, 6, &LinkModel::Second::goodput));
}

}  // namespace
}  // namespace mirvak::session
