// The bulk-transfer scenarios of the README's table, each run for its virtual minute and
// checked against its figure. Every byte the server reads is compared with what the client
// wrote. On a miss the test prints the run's per-second trace.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/scenario.h"

namespace mirvak::sim {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSeed = 1;

RunResult RunNamed(const std::string& name) {
  const Scenario* sc = FindScenario(name);
  EXPECT_NE(sc, nullptr) << name;
  if (sc == nullptr) return {};
  return RunScenario(*sc, kSeed);
}

std::string Describe(const RunResult& r) {
  std::string s = r.trace.Format();
  for (const auto& p : r.removedPaths) s += "path removed: " + p + "\n";
  if (!r.sessionError.empty()) s += "session ended: " + r.sessionError + "\n";
  return s;
}

// Single-path bulk runs: goodput share of the link rate over seconds 10 to 60.
TEST(ScenarioTest, BulkGoodputReachesItsFigure) {
  for (const char* name : {"clean", "loss2", "policer"}) {
    SCOPED_TRACE(name);
    const Scenario& sc = *FindScenario(name);
    RunResult r = RunNamed(name);
    EXPECT_EQ(r.dataError, "");
    EXPECT_EQ(r.sessionError, "");
    EXPECT_GE(r.share, sc.want) << Describe(r);
  }
}

// Behind the policer, once the detector has settled, the sender keeps its loss low; with the
// detector off it keeps overrunning the bucket.
TEST(ScenarioTest, PolicingDetectorKeepsLossLow) {
  RunResult on = RunNamed("policer");
  RunResult off = RunNamed("policer-nodetector");
  EXPECT_EQ(on.dataError, "");
  EXPECT_EQ(off.dataError, "");
  EXPECT_LE(on.loss, 0.05) << Describe(on);
  EXPECT_GT(off.loss, on.loss) << Describe(off);
  // The trace shows the detector holding the rate at about the policed 10 Mbit/s.
  int holding = 0;
  for (const TraceRow* row : on.trace.Range(10, 60)) {
    if (row->paths[0].sender.policer.rfind("hold", 0) == 0) holding++;
  }
  EXPECT_GE(holding, 25) << Describe(on);
}

TEST(ScenarioTest, TwoPathsAddUp) {
  RunResult r = RunNamed("multipath");
  EXPECT_EQ(r.dataError, "");
  EXPECT_GE(r.share, 0.85) << Describe(r);
  // Both paths carry data.
  for (const TraceRow* row : r.trace.Range(10, 60)) {
    ASSERT_EQ(row->paths.size(), 2u);
    EXPECT_GT(row->paths[0].link.offeredBytes, 1'000'000u) << row->second;
    EXPECT_GT(row->paths[1].link.offeredBytes, 1'000'000u) << row->second;
  }
}

// Black-holing the faster path at 30 s loses no byte (every byte read matches, in order),
// and the stream moves again on the other path within one second.
TEST(ScenarioTest, BlackHoledPathFailsOverWithinASecond) {
  RunResult r = RunNamed("multipath-blackhole");
  EXPECT_EQ(r.dataError, "");
  EXPECT_EQ(r.sessionError, "");
  ASSERT_EQ(r.gapsAfterEvents.size(), 1u);
  EXPECT_LT(r.gapsAfterEvents[0], 1s) << Describe(r);
  // Afterwards the surviving path carries the transfer at close to its rate.
  EXPECT_GE(r.trace.GoodputBitsPerSecond(35, 60), 0.8 * Mbps(20)) << Describe(r);
  // The black-holed path was given up as silent.
  ASSERT_FALSE(r.removedPaths.empty()) << Describe(r);
  EXPECT_EQ(r.removedPaths[0], "udp-a: path silent");
}

// While the stream path stalls for 5 s, data goes out on the datagram path and the stream
// keeps moving.
TEST(ScenarioTest, StalledStreamPathIsHedgedOntoTheDatagramPath) {
  RunResult r = RunNamed("stall");
  EXPECT_EQ(r.dataError, "");
  EXPECT_EQ(r.sessionError, "");
  ASSERT_EQ(r.offeredDuringEvents.size(), 1u);
  // Over the 5 s of the stall the datagram path took at least 2 s worth of its rate.
  EXPECT_GT(r.offeredDuringEvents[0][1], 2 * 10'000'000u / 8) << Describe(r);
  // Every second of the stall delivered data.
  for (const TraceRow* row : r.trace.Range(20, 25)) {
    EXPECT_GT(row->goodputBytes, 250'000u) << "second " << row->second << "\n" << Describe(r);
  }
  ASSERT_EQ(r.gapsAfterEvents.size(), 1u);
  EXPECT_LT(r.gapsAfterEvents[0], 1500ms) << Describe(r);
}

// The same seed gives the same run, down to every trace figure.
TEST(ScenarioTest, RunsRepeatFromTheSeed) {
  Scenario sc = *FindScenario("loss2");
  sc.duration = 8s;
  sc.measureFrom = 2;
  sc.measureTo = 8;
  RunResult a = RunScenario(sc, 7);
  RunResult b = RunScenario(sc, 7);
  RunResult c = RunScenario(sc, 8);
  EXPECT_EQ(a.dataError, "");
  EXPECT_GT(a.bytes, 0u);
  EXPECT_EQ(a.trace.Format(), b.trace.Format());
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_NE(a.trace.Format(), c.trace.Format());
}

}  // namespace
}  // namespace mirvak::sim
