// The bulk-transfer scenarios of the README's table, each run for its virtual minute and
// checked against its figure. Every byte the server reads is compared with what the client
// wrote. On a miss the test prints the run's per-second trace.
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Runs the named scenario and checks what every bulk run must give: every byte intact, the
// session alive at the end, and the scenario's goodput share reached.
RunResult RunAndMeet(const std::string& name) {
  const Scenario& sc = *FindScenario(name);
  RunResult r = RunNamed(name);
  EXPECT_EQ(r.dataError, "");
  EXPECT_EQ(r.sessionError, "");
  EXPECT_GE(r.share, sc.want) << Describe(r);
  return r;
}

// Single-path bulk runs: goodput share of the link rate over seconds 10 to 60.
TEST(ScenarioTest, BulkGoodputReachesItsFigure) {
  for (const char* name : {"clean", "loss2", "policer"}) {
    SCOPED_TRACE(name);
    RunAndMeet(name);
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

// Behind nftables' byte limit, whose bucket holds a second of the rate plus the burst,
// startup runs at the link's 200 Mbit/s until its queue builds, and the bucket runs dry
// while the drain phase empties that queue. The detector holds the rate within the
// acknowledgements that show the first drops, the rate the policer passes, not one swollen
// by the bucket's burst, so the first second is the only lossy one; with the policer in
// front of the link's queue (policer-nft) and behind it (lab-policed, as in links.sh).
// Startup that ran on until the first drop lost 7.2-7.4 % of the first ten seconds' packets.
TEST(ScenarioTest, PolicingDetectorAgainstADeepBucket) {
  for (const char* name : {"policer-nft", "lab-policed"}) {
    SCOPED_TRACE(name);
    const Scenario& sc = *FindScenario(name);
    RunResult r = RunNamed(name);
    EXPECT_EQ(r.dataError, "");
    EXPECT_EQ(r.sessionError, "");
    // What the rule passes, in payload: 2500 KiB/s of IP packets of 1378 bytes carrying 1350.
    const double passedMbps = 2500.0 * 1024 * 8 * 1350 / 1378 / 1e6;
    const std::vector<const TraceRow*> first = r.trace.Range(0, 1);
    ASSERT_EQ(first.size(), 1u);
    const std::string& policer = first[0]->paths[0].sender.policer;
    ASSERT_EQ(policer.rfind("hold ", 0), 0u) << Describe(r);
    EXPECT_NEAR(std::stod(policer.substr(5)), passedMbps, 0.01 * passedMbps) << Describe(r);
    // Over the first ten seconds, the bucket's first exhaustion included.
    EXPECT_LE(r.trace.LossRate(0, 10), 0.05) << Describe(r);
    EXPECT_LE(r.trace.LossRate(1, 10), 0.01) << Describe(r);
    EXPECT_LE(r.loss, 0.005) << Describe(r);
    EXPECT_GE(r.share, sc.want) << Describe(r);
  }
}

// The links benchmark's 40 ms rows: startup leaves on the queue's delay within the round it
// builds, before it overfills the one-BDP drop-tail buffer by much, so the buffer drops at
// most 0.2 % of the first ten seconds' packets (0.43 % when startup left only on the loss
// behind that queue); and a full buffer is never taken for a policer (no rate is held).
TEST(ScenarioTest, StartupOverrunsADropTailBufferOnce) {
  for (const char* name : {"lab-40ms", "lab-40ms-loss2"}) {
    SCOPED_TRACE(name);
    RunResult r = RunAndMeet(name);
    std::uint64_t offered = 0, queueDrops = 0;
    for (const TraceRow* row : r.trace.Range(0, 10)) {
      offered += row->paths[0].link.offeredPackets;
      queueDrops += row->paths[0].link.queueDrops;
    }
    ASSERT_GT(offered, 0u);
    EXPECT_LE(static_cast<double>(queueDrops), 0.002 * static_cast<double>(offered))
        << Describe(r);
    for (const TraceRow& row : r.trace.rows) {
      EXPECT_EQ(row.paths[0].sender.policer.rfind("hold", 0), std::string::npos)
          << "second " << row.second << "\n"
          << Describe(r);
    }
  }
}

// With a little jitter on the link, as the real one's receive batching brings, the
// bandwidth filter's largest sample sits a little above the link rate, and the phases paced
// at gain 1 add that excess to the queue in every cycle. The phase paced below the rate
// drains it again, so the queue stays short and the buffer never overflows after startup
// (before: the queue crept up to the window, smoothed RTT 66-80 ms and 1.1-1.5 % of the
// packets dropped every second).
TEST(ScenarioTest, QueueDrainsInEveryCycle) {
  RunResult r = RunAndMeet("lab-40ms-jitter");
  double rttSum = 0, minSum = 0;
  std::uint64_t queueDrops = 0;
  for (const TraceRow* row : r.trace.Range(10, 60)) {
    const PathTrace& p = row->paths[0];
    ASSERT_GT(p.sender.minRTT, Duration{0});
    rttSum += std::chrono::duration<double>(p.sender.smoothedRTT).count();
    minSum += std::chrono::duration<double>(p.sender.minRTT).count();
    queueDrops += p.link.queueDrops;
  }
  EXPECT_LE(rttSum, 1.25 * minSum) << Describe(r);
  EXPECT_EQ(queueDrops, 0u) << Describe(r);
}

// Two paths of 20 Mbit/s under one bulk stream add up, whether their RTTs are far apart
// (30 ms and 80 ms), close (30 ms and 50 ms) or the links lose 1 % of the packets. The
// scheduler prefers the path of the shortest delivery estimate, but does not wait for it
// when it is saturated (paced, half a window or more in flight) and the other is not far
// behind, so the slower path carries its share too: every second from 20 s on, each path
// is offered at least half its rate.
TEST(ScenarioTest, TwoPathsAddUp) {
  for (const char* name : {"multipath", "multipath-near", "multipath-loss1"}) {
    SCOPED_TRACE(name);
    RunResult r = RunAndMeet(name);
    for (const TraceRow* row : r.trace.Range(20, 60)) {
      ASSERT_EQ(row->paths.size(), 2u);
      for (const PathTrace& p : row->paths) {
        EXPECT_GT(p.link.offeredBytes * 8, Mbps(20) / 2) << "second " << row->second;
      }
    }
  }
}

// Black-holing the faster path at 30 s, or failing its connection, loses no byte (every
// byte read matches, in order), and the stream moves again on the other path within one
// second. The black-holed path is given up as silent, the failed one with its error.
TEST(ScenarioTest, LosingTheFasterPathFailsOverWithinASecond) {
  struct Case {
    const char* scenario;
    const char* removed;
  };
  for (const Case& c : {Case{"multipath-blackhole", "udp-a: path silent"},
                        Case{"multipath-fail", "udp-a: connection failed"}}) {
    SCOPED_TRACE(c.scenario);
    RunResult r = RunNamed(c.scenario);
    EXPECT_EQ(r.dataError, "");
    EXPECT_EQ(r.sessionError, "");
    ASSERT_EQ(r.gapsAfterEvents.size(), 1u);
    EXPECT_LT(r.gapsAfterEvents[0], 1s) << Describe(r);
    // Afterwards the surviving path carries the transfer at close to its rate.
    EXPECT_GE(r.trace.GoodputBitsPerSecond(35, 60), 0.8 * Mbps(20)) << Describe(r);
    EXPECT_EQ(r.removedPaths, std::vector<std::string>{c.removed}) << Describe(r);
  }
}

// While the stream path stalls for 5 s (from 20 s), the data stuck on it is sent again on
// the datagram path (hedging) and the stream keeps moving: the stream link delivers nothing
// during the stall, yet the receiver reads in order all along, which it could not if the
// stuck bytes had waited for the stream path.
TEST(ScenarioTest, StalledStreamPathIsHedgedOntoTheDatagramPath) {
  RunResult r = RunNamed("stall");
  EXPECT_EQ(r.dataError, "");
  EXPECT_EQ(r.sessionError, "");
  // Before the stall the stream path carries a good share.
  EXPECT_GT(r.trace.Range(19, 20)[0]->paths[0].link.offeredBytes * 8, Mbps(5)) << Describe(r);
  for (const TraceRow* row : r.trace.Range(20, 25)) {
    const PathTrace& tcp = row->paths[0];
    // Packets due at the very instants the stall begins and ends count in the first and
    // last of its seconds.
    const bool edge = row->second == 21 || row->second == 25;
    EXPECT_LE(tcp.link.deliveredPackets, edge ? 2u : 0u) << "second " << row->second;
    EXPECT_GT(tcp.sender.inFlight, 0) << "second " << row->second;  // stuck on the stall
    EXPECT_GT(row->goodputBytes * 8, 0.7 * Mbps(10)) << "second " << row->second << "\n"
                                                     << Describe(r);
  }
  ASSERT_EQ(r.gapsAfterEvents.size(), 1u);
  EXPECT_LT(r.gapsAfterEvents[0], 1s) << Describe(r);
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
