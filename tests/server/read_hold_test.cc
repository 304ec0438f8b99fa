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
  for (const batch& c : cases) {
    SCOPED_TRACE(c.name);
    ReadHold h;
    h.Begin();
    for (const auto& r : c.rtts) h.Datagram(r);
    EXPECT_EQ(h.End(c.full), c.hold);
  }
}

TEST(ReadHold, EachBatchStartsAfresh) {
  ReadHold h;
  h.Begin();
  h.Datagram(std::nullopt);
  EXPECT_EQ(h.End(false), base::Duration::zero());
  // The handshake of the last batch no longer counts, nor does its path's RTT.
  h.Begin();
  h.Datagram(milliseconds(16));
  EXPECT_EQ(h.End(false), milliseconds(2));
  h.Begin();
  h.Datagram(milliseconds(4));
  EXPECT_EQ(h.End(false), microseconds(500));
  h.Begin();
  EXPECT_EQ(h.End(false), base::Duration::zero());
}

}  // namespace
}  // namespace mirvak::server
