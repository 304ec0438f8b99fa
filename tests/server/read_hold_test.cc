// The UDP listener's read hold: which batches make it wait before its next read, and how
// long.

#include "server/read_hold.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mirvak::server {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(ReadHold, HoldsAnEighthOfTheSmallestRTTWithinItsBounds) {
  struct batch {
    std::string name;
    std::vector<std::optional<base::Duration>> rtts;  // one per datagram
    bool full;
    base::Duration hold;
  };
  const std::vector<batch> cases = {
      {"nothing read: wait for the socket", {}, false, base::Duration::zero()},
      {"one slow path", {milliseconds(8)}, false, milliseconds(1)},
      {"a long path is capped", {milliseconds(40), milliseconds(40)}, false, milliseconds(2)},
      {"the fastest path of the batch decides",
       {milliseconds(40), microseconds(4000), milliseconds(80)},
       false,
       microseconds(500)},
      {"at the floor", {microseconds(800)}, false, microseconds(100)},
      {"a fast path reads at once", {microseconds(790)}, false, base::Duration::zero()},
      {"a path without a sample (or a handshake) reads at once",
       {milliseconds(40), std::nullopt},
       false,
       base::Duration::zero()},
      {"a full batch reads again at once", {milliseconds(40)}, true, base::Duration::zero()},
  };
  const base::TimePoint t0 = base::TimePoint{} + std::chrono::seconds(10);
  for (const batch& c : cases) {
    SCOPED_TRACE(c.name);
    ReadHold h;
    // The batch before, a little earlier: datagrams keep arriving.
    h.Begin(t0);
    h.Datagram(milliseconds(40));
    EXPECT_EQ(h.End(false), base::Duration::zero()) << "a lone datagram is held";
    h.Begin(t0 + microseconds(300));
    for (const auto& r : c.rtts) h.Datagram(r);
    EXPECT_EQ(h.End(c.full), c.hold);
  }
}

TEST(ReadHold, OnlyDatagramsThatKeepArrivingAreHeld) {
  const base::TimePoint t0 = base::TimePoint{} + std::chrono::seconds(10);
  ReadHold h;
  auto batch = [&](base::TimePoint at, int datagrams) {
    h.Begin(at);
    for (int i = 0; i < datagrams; i++) h.Datagram(milliseconds(8));
    return h.End(false);
  };
  // A conversation: a request, its acknowledgement 25 ms later, the next request: no hold,
  // each is read as soon as it comes.
  EXPECT_EQ(batch(t0, 1), base::Duration::zero());
  EXPECT_EQ(batch(t0 + milliseconds(25), 1), base::Duration::zero());
  EXPECT_EQ(batch(t0 + milliseconds(35), 1), base::Duration::zero());
  // A trickle from a bottleneck: the second read within kArriving of the first holds, and so
  // does every read after it while the trickle lasts.
  const base::TimePoint t1 = t0 + std::chrono::seconds(1);
  EXPECT_EQ(batch(t1, 1), base::Duration::zero());
  EXPECT_EQ(batch(t1 + microseconds(110), 1), milliseconds(1));
  EXPECT_EQ(batch(t1 + microseconds(1200), 9), milliseconds(1));
  // A read that found nothing does not count as one that found datagrams.
  EXPECT_EQ(batch(t1 + microseconds(2300), 0), base::Duration::zero());
  EXPECT_EQ(batch(t1 + ReadHold::kArriving + microseconds(1300), 2), base::Duration::zero());
  // Quiet for longer than kArriving: the next lone datagram again reads at once.
  EXPECT_EQ(batch(t1 + milliseconds(50), 1), base::Duration::zero());
}

TEST(ReadHold, EachBatchStartsAfresh) {
  ReadHold h;
  base::TimePoint now = base::TimePoint{} + std::chrono::seconds(10);
  h.Begin(now);
  h.Datagram(std::nullopt);
  EXPECT_EQ(h.End(false), base::Duration::zero());
  // The handshake of the last batch no longer counts, nor does its path's RTT.
  h.Begin(now += microseconds(200));
  h.Datagram(milliseconds(16));
  EXPECT_EQ(h.End(false), milliseconds(2));
  h.Begin(now += milliseconds(2));
  h.Datagram(milliseconds(4));
  EXPECT_EQ(h.End(false), microseconds(500));
  h.Begin(now += microseconds(500));
  EXPECT_EQ(h.End(false), base::Duration::zero());
}

}  // namespace
}  // namespace mirvak::server
