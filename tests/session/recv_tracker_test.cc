#include "session/recv_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace mirvak::session {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using R = wire::AckRange;
using Ranges = std::vector<R>;

const base::TimePoint t0 = base::TimePoint{} + std::chrono::seconds(1000);

base::TimePoint at(base::Duration d) { return t0 + d; }

struct Arrival {
  std::uint64_t pn;
  bool eliciting;
  base::Duration t;  // after t0
  // Expected acknowledgement state after it.
  bool pending;
  base::Duration deadline;  // after t0; only checked while pending
  int unacked;
};

struct ArrivalCase {
  const char* name;
  std::vector<Arrival> arrivals;
};

TEST(RecvTracker, WhenAnAcknowledgementIsDue) {
  const auto ms = [](int n) { return milliseconds(n); };
  const std::vector<ArrivalCase> cases = {
      {"first eliciting packet waits 25 ms, the next in order makes it due at once",
       {{0, true, ms(0), true, ms(25), 1}, {1, true, ms(3), true, ms(3), 2}}},
      {"a gap makes it due at once",
       {{0, true, ms(0), true, ms(25), 1}, {0 + 2, true, ms(1), true, ms(1), 2}}},
      {"a gap on the first packet of a later pair",
       {{5, false, ms(0), false, ms(0), 0}, {7, true, ms(2), true, ms(2), 1}}},
      {"a late packet makes it due at once",
       {{0, false, ms(0), false, ms(0), 0},
        {2, false, ms(1), false, ms(0), 0},
        {1, true, ms(4), true, ms(4), 1}}},
      {"ACK-only packets never make one due",
       {{0, false, ms(0), false, ms(0), 0},
        {1, false, ms(1), false, ms(0), 0},
        {3, false, ms(2), false, ms(0), 0}}},
      {"an in-order eliciting packet after ACK-only ones waits",
       {{0, false, ms(0), false, ms(0), 0}, {1, true, ms(5), true, ms(30), 1}}},
      {"an ACK-only packet keeps the owed deadline",
       {{0, true, ms(0), true, ms(25), 1}, {1, false, ms(2), true, ms(25), 1}}},
      {"the first packet may have any number", {{1000, true, ms(0), true, ms(25), 1}}},
  };
  for (const ArrivalCase& c : cases) {
    recvTracker rx;
    for (std::size_t i = 0; i < c.arrivals.size(); i++) {
      const Arrival& a = c.arrivals[i];
      ASSERT_FALSE(rx.isDuplicate(a.pn)) << c.name << " #" << i;
      EXPECT_TRUE(rx.onPacket(a.pn, a.eliciting, at(a.t))) << c.name << " #" << i;
      EXPECT_TRUE(rx.got.contains(a.pn)) << c.name << " #" << i;
      EXPECT_EQ(rx.pending, a.pending) << c.name << " #" << i;
      if (a.pending) {
        EXPECT_EQ(rx.deadline, at(a.deadline)) << c.name << " #" << i;
      }
      EXPECT_EQ(rx.unackedCount, a.unacked) << c.name << " #" << i;
    }
  }
}

TEST(RecvTracker, LatePacketFillsTheHoleAndDuplicatesChangeNothing) {
  recvTracker rx;
  for (std::uint64_t pn = 1; pn <= 10; pn++) {
    if (pn == 4) continue;
    ASSERT_TRUE(rx.onPacket(pn, true, at(milliseconds(pn))));
  }
  // Drain the owed ACK so that only the late packet's effect remains.
  (void)rx.ackFrame(at(milliseconds(10)));
  ASSERT_FALSE(rx.pending);

  ASSERT_FALSE(rx.isDuplicate(4));
  ASSERT_TRUE(rx.onPacket(4, true, at(milliseconds(20))));
  EXPECT_TRUE(rx.pending);
  EXPECT_EQ(rx.deadline, at(milliseconds(20)));
  ASSERT_EQ(rx.lateCount, 1u);
  EXPECT_EQ(rx.late[0], 4u);
  EXPECT_EQ(rx.largestTime, at(milliseconds(10)));  // 10 is still the highest

  // A second copy of 4 is a duplicate and changes nothing.
  EXPECT_TRUE(rx.isDuplicate(4));
  const Ranges before(rx.got.ranges().begin(), rx.got.ranges().end());
  const auto deadline = rx.deadline;
  EXPECT_FALSE(rx.onPacket(4, true, at(milliseconds(21))));
  EXPECT_EQ(Ranges(rx.got.ranges().begin(), rx.got.ranges().end()), before);
  EXPECT_EQ(rx.unackedCount, 1);
  EXPECT_EQ(rx.lateCount, 1u);
  EXPECT_EQ(rx.deadline, deadline);

  // One range [1, 10]; the delay counts from the arrival of 10 (at 10 ms) to now (22.5 ms).
  const wire::Frame f = rx.ackFrame(at(microseconds(22'500)));
  EXPECT_EQ(f.Type, wire::kTypeAck);
  EXPECT_EQ(f.Ranges, (Ranges{{1, 10}}));
  EXPECT_EQ(f.AckDelay, 12'500u);
  EXPECT_FALSE(rx.pending);
  EXPECT_EQ(rx.unackedCount, 0);
  EXPECT_EQ(rx.lateCount, 0u);
}

TEST(RecvTracker, AckFrameEncodesAndClears) {
  recvTracker rx;
  ASSERT_TRUE(rx.onPacket(7, true, at(nanoseconds(0))));
  ASSERT_TRUE(rx.onPacket(8, true, at(nanoseconds(10))));
  ASSERT_TRUE(rx.onPacket(3, true, at(nanoseconds(20))));

  // Whole microseconds, truncated: 1999 ns after the arrival of 8 is 1 µs.
  wire::Frame f;
  f.Type = wire::kTypeStream;  // every field is overwritten
  f.StreamID = 9;
  f.Dest = "x";
  rx.ackFrame(at(nanoseconds(10 + 1999)), f);
  EXPECT_EQ(f.Type, wire::kTypeAck);
  EXPECT_EQ(f.StreamID, 0u);
  EXPECT_TRUE(f.Dest.empty());
  EXPECT_EQ(f.Ranges, (Ranges{{7, 8}, {3, 3}}));
  EXPECT_EQ(f.AckDelay, 1u);
  EXPECT_FALSE(rx.pending);
  EXPECT_EQ(rx.unackedCount, 0);
  EXPECT_EQ(rx.lateCount, 0u);

  // A time before the largest arrival cannot give a negative delay.
  EXPECT_EQ(rx.ackFrame(at(nanoseconds(0))).AckDelay, 0u);
}

// Receives the numbers 0, 2, 4, ..., 2(n-1): n disjoint ranges, none late.
recvTracker withDisjoint(std::uint64_t n) {
  recvTracker rx;
  for (std::uint64_t k = 0; k < n; k++) (void)rx.onPacket(2 * k, true, at(milliseconds(k)));
  return rx;
}

TEST(RecvTracker, AckRangesChoice) {
  {
    // 40 disjoint ranges and no late packets: the 32 highest.
    recvTracker rx = withDisjoint(40);
    const Ranges got = rx.ackRanges();
    ASSERT_EQ(got.size(), 32u);
    for (std::size_t i = 0; i < got.size(); i++) {
      const std::uint64_t pn = 2 * (39 - i);
      EXPECT_EQ(got[i], (R{pn, pn})) << i;
    }
  }
  {
    // Late packets keep their ranges in the frame even when they are low, and the highest
    // range is still there; the result stays ordered from the highest down.
    recvTracker rx = withDisjoint(40);
    (void)rx.ackFrame(at(milliseconds(40)));
    ASSERT_TRUE(rx.onPacket(3, true, at(milliseconds(41))));   // joins {2} and {4}
    ASSERT_TRUE(rx.onPacket(11, true, at(milliseconds(42))));  // joins {10} and {12}
    const Ranges got = rx.ackRanges();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got.front(), (R{78, 78}));
    EXPECT_EQ(got[30], (R{10, 12}));
    EXPECT_EQ(got[31], (R{2, 4}));
    for (std::size_t i = 0; i < 30; i++) EXPECT_EQ(got[i], (R{78 - 2 * i, 78 - 2 * i})) << i;
  }
  {
    // More late ranges than fit: at most 31 of them, chosen in arrival order, plus the
    // highest range.
    recvTracker rx = withDisjoint(100);
    (void)rx.ackFrame(at(milliseconds(100)));
    for (std::uint64_t k = 0; k < 40; k++) {
      ASSERT_TRUE(rx.onPacket(4 * k + 1, false, at(milliseconds(101 + k))));
    }
    ASSERT_EQ(rx.lateCount, 40u);
    const Ranges got = rx.ackRanges();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got.front(), (R{198, 198}));
    // The first 31 late numbers 1, 5, ..., 121 each joined a pair into [4k, 4k+2].
    for (std::size_t i = 1; i < 32; i++) {
      const std::uint64_t k = 31 - i;
      EXPECT_EQ(got[i], (R{4 * k, 4 * k + 2})) << i;
    }
  }
  {
    recvTracker rx = withDisjoint(3);
    std::vector<R> out(5, R{1, 1});  // cleared before filling
    rx.ackRanges(out);
    EXPECT_EQ(out, (Ranges{{4, 4}, {2, 2}, {0, 0}}));
  }
}

TEST(RecvTracker, LateListIsBounded) {
  recvTracker rx;
  ASSERT_TRUE(rx.onPacket(1000, false, at(milliseconds(0))));
  for (std::uint64_t pn = 0; pn < 70; pn++)
    ASSERT_TRUE(rx.onPacket(2 * pn, false, at(milliseconds(1))));
  EXPECT_EQ(rx.lateCount, recvTracker::kMaxLate);
  EXPECT_EQ(rx.late[0], 0u);
  EXPECT_EQ(rx.late[63], 126u);
}

TEST(RecvTracker, ForgottenNumbersCountAsDuplicates) {
  // 256 disjoint ranges: 10, 12, ..., 520.
  recvTracker rx;
  for (std::uint64_t k = 5; k < 5 + 256; k++)
    ASSERT_TRUE(rx.onPacket(2 * k, false, at(milliseconds(0))));
  ASSERT_TRUE(rx.got.full());
  EXPECT_TRUE(rx.isDuplicate(9));  // below the lowest kept range
  EXPECT_TRUE(rx.isDuplicate(0));
  EXPECT_FALSE(rx.isDuplicate(11));    // a hole inside the kept ranges
  EXPECT_FALSE(rx.isDuplicate(1000));  // above
  EXPECT_FALSE(rx.onPacket(3, true, at(milliseconds(1))));
  EXPECT_FALSE(rx.pending);
  // A packet of a stream path is never judged by the floor: it is new unless it is in the
  // set, and it makes an acknowledgement due at once (it arrived late).
  EXPECT_FALSE(rx.isDuplicate(9, /*streamPath=*/true));
  EXPECT_TRUE(rx.isDuplicate(10, /*streamPath=*/true));
  EXPECT_TRUE(rx.onPacket(3, true, at(milliseconds(2)), /*streamPath=*/true));
  EXPECT_TRUE(rx.pending);
  EXPECT_EQ(rx.deadline, at(milliseconds(2)));
  EXPECT_FALSE(rx.onPacket(10, true, at(milliseconds(2)), /*streamPath=*/true));

  // Not full: numbers below the lowest range are new.
  recvTracker small;
  ASSERT_TRUE(small.onPacket(10, false, at(milliseconds(0))));
  EXPECT_FALSE(small.isDuplicate(9));
}

}  // namespace
}  // namespace mirvak::session
