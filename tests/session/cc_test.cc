// The controller as the sender and the acknowledgement processing see it: through the
// congestionControl interface made by newBBR.

#include "session/cc.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "session/bbr.h"

namespace mirvak::session {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const base::TimePoint t0 = base::TimePoint{} + std::chrono::seconds(50);

TEST(CongestionControl, NewPathWithoutSamples) {
  const struct {
    const char* name;
    int maxPacketSize;
    base::Duration smoothed;
    std::int64_t window;
    double pacing;  // bytes per second
  } cases[] = {
      // 32 × 1350 = 43200 bytes; the pacing rate is 32 × 1350 × 2.885 / srtt.
      {"udp, initial rtt", 1350, milliseconds(333), 43200, 43200 * 2.885 / 0.333},
      {"udp, 20 ms", 1350, milliseconds(20), 43200, 43200 * 2.885 / 0.020},
      // srtt is at least 1 ms.
      {"udp, tiny rtt", 1350, microseconds(300), 43200, 43200 * 2.885 / 0.001},
      // Stream connections count 1500-byte segments.
      {"stream", 16448, milliseconds(100), 48000, 48000 * 2.885 / 0.100},
  };
  for (const auto& c : cases) {
    rttStats rtt;
    rtt.smoothed = c.smoothed;
    std::unique_ptr<congestionControl> cc = newBBR(c.maxPacketSize, rtt);
    EXPECT_EQ(cc->window(), c.window) << c.name;
    EXPECT_DOUBLE_EQ(cc->pacingRate(), c.pacing) << c.name;
    EXPECT_EQ(cc->deliveryRate(), 0) << c.name;
    EXPECT_EQ(cc->baseRTT(), base::Duration{0}) << c.name;
  }
}

TEST(CongestionControl, PacingFollowsTheBoundRttStats) {
  rttStats rtt;
  std::unique_ptr<congestionControl> cc = newBBR(1350, rtt);
  const double before = cc->pacingRate();
  rtt.update(milliseconds(37), base::Duration{0});  // the path's own statistics change
  EXPECT_DOUBLE_EQ(cc->pacingRate(), 43200 * 2.885 / 0.037);
  EXPECT_GT(cc->pacingRate(), before);
}

// onSent stamps every packet with the delivery state; a packet sent onto an idle path starts
// a new busy period at its own send time, and application-limited marks last until the data
// in flight at that moment has been delivered.
TEST(CongestionControl, OnSentStampsDeliveryState) {
  rttStats rtt;
  std::unique_ptr<congestionControl> cc = newBBR(1350, rtt);

  sentPacket a;
  a.sent = t0;
  a.size = 1000;
  cc->onSent(a, 0, t0);
  EXPECT_EQ(a.delivered, 0u);
  EXPECT_EQ(a.deliveredTime, t0);
  EXPECT_EQ(a.firstSent, t0);
  EXPECT_FALSE(a.appLimited);

  sentPacket b;
  b.sent = t0 + milliseconds(1);
  b.size = 1000;
  cc->onSent(b, 1000, b.sent);  // path busy: the busy period's stamps stay
  EXPECT_EQ(b.deliveredTime, t0);
  EXPECT_EQ(b.firstSent, t0);

  rtt.update(milliseconds(30), base::Duration{0});
  std::vector<sentPacket*> acked = {&a};
  cc->onAcked(acked, 1000, rtt, t0 + milliseconds(30));
  EXPECT_EQ(cc->baseRTT(), milliseconds(30));

  cc->onAppLimited(1000);  // until delivered (1000) + in flight (1000) = 2000
  sentPacket c;
  c.sent = t0 + milliseconds(31);
  c.size = 1000;
  cc->onSent(c, 1000, c.sent);
  EXPECT_EQ(c.delivered, 1000u);
  EXPECT_EQ(c.deliveredTime, t0 + milliseconds(30));  // the last acknowledgement
  EXPECT_EQ(c.firstSent, a.sent);                     // the packet it acknowledged
  EXPECT_TRUE(c.appLimited);

  // Delivering b reaches 2000 = the mark, not beyond it: still limited.
  acked = {&b};
  cc->onAcked(acked, 1000, rtt, t0 + milliseconds(31));
  sentPacket d;
  cc->onSent(d, 1000, t0 + milliseconds(32));
  EXPECT_TRUE(d.appLimited);
  // Passing it clears the mark.
  acked = {&c};
  cc->onAcked(acked, 0, rtt, t0 + milliseconds(61));
  sentPacket e;
  cc->onSent(e, 0, t0 + milliseconds(62));
  EXPECT_FALSE(e.appLimited);
  EXPECT_EQ(e.delivered, 3000u);
  EXPECT_EQ(e.deliveredTime, t0 + milliseconds(62));  // idle path: new busy period
  EXPECT_EQ(e.firstSent, t0 + milliseconds(62));

  // Nothing in flight and nothing delivered still marks application-limited.
  rttStats rtt2;
  std::unique_ptr<congestionControl> fresh = newBBR(1350, rtt2);
  fresh->onAppLimited(0);
  sentPacket f;
  fresh->onSent(f, 0, t0);
  EXPECT_TRUE(f.appLimited);
}

TEST(CongestionControl, EmptyBatchesChangeNothing) {
  rttStats rtt;
  rtt.update(milliseconds(30), base::Duration{0});
  std::unique_ptr<congestionControl> cc = newBBR(1350, rtt);
  std::vector<sentPacket*> none;
  cc->onAcked(none, 0, rtt, t0);
  cc->onLost(none, t0);
  EXPECT_EQ(cc->window(), 43200);
  EXPECT_EQ(cc->baseRTT(), base::Duration{0});
  EXPECT_EQ(cc->deliveryRate(), 0);
}

}  // namespace
}  // namespace mirvak::session
