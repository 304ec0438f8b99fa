// Tests of the simulator's network model with trivial endpoints: a sender that puts
// numbered packets on a path and a receiver that logs which packet arrived when.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "sim/link.h"
#include "sim/path.h"
#include "sim/simulator.h"
#include "sim/trace.h"

namespace mirvak::sim {
namespace {

using namespace std::chrono_literals;

base::Bytes Numbered(std::uint64_t id, std::size_t size) {
  base::Bytes b(std::max<std::size_t>(size, 8), 0);
  std::memcpy(b.data(), &id, 8);
  for (std::size_t i = 8; i < b.size(); i++) b[i] = static_cast<std::uint8_t>(id * 31 + i);
  return b;
}

std::uint64_t IDOf(const base::Bytes& b) {
  std::uint64_t id = 0;
  std::memcpy(&id, b.data(), 8);
  return id;
}

struct Arrival {
  std::uint64_t id;
  Duration at;  // since the simulator's start
  bool operator==(const Arrival&) const = default;
};

// Logs arrivals and checks each packet's bytes against what was sent.
struct Log {
  std::vector<Arrival> arrivals;
  std::size_t size = 0;
  bool corrupt = false;
  Receiver Sink(Simulator& sim) {
    return [this, &sim](base::Bytes b) {
      const std::uint64_t id = IDOf(b);
      if (b != Numbered(id, b.size())) corrupt = true;
      arrivals.push_back({id, sim.Elapsed()});
    };
  }
  std::vector<std::uint64_t> IDs() const {
    std::vector<std::uint64_t> ids;
    for (const auto& a : arrivals) ids.push_back(a.id);
    return ids;
  }
};

// Sends `count` packets of `size` bytes, one every `gap` (0: all at once), from `start`.
void SendEvery(Simulator& sim, std::function<void(base::Bytes)> send, std::uint64_t count,
               std::size_t size, Duration gap, Duration start = 0s, std::uint64_t firstID = 0) {
  for (std::uint64_t i = 0; i < count; i++) {
    sim.At(Simulator::Start() + start + gap * static_cast<std::int64_t>(i),
           [send, i, size, firstID] { send(Numbered(firstID + i, size)); });
  }
}

std::vector<std::uint64_t> Iota(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = from; i < to; i++) v.push_back(i);
  return v;
}

TEST(SimulatorTest, RunsEventsByTimeThenInSchedulingOrderAndSkipsCancelled) {
  Simulator sim(1);
  std::vector<int> order;
  sim.After(5ms, [&] { order.push_back(3); });
  sim.After(1ms, [&] { order.push_back(1); });
  auto cancelled = sim.After(2ms, [&] { order.push_back(99); });
  sim.After(1ms, [&] { order.push_back(2); });
  sim.After(5ms, [&] {
    order.push_back(4);
    sim.After(0s, [&] { order.push_back(5); });  // same time, runs after
  });
  sim.Cancel(cancelled);
  EXPECT_EQ(sim.Pending(), 4u);
  sim.RunUntil(Simulator::Start() + 4ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sim.Elapsed(), 4ms);
  sim.RunFor(10ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sim.Elapsed(), 14ms);
  EXPECT_EQ(sim.Pending(), 0u);
  // An event in the past runs at the current time.
  sim.At(Simulator::Start(), [&] { order.push_back(6); });
  ASSERT_TRUE(sim.RunNext());
  EXPECT_EQ(sim.Elapsed(), 14ms);
  EXPECT_FALSE(sim.RunNext());
}

TEST(SimulatorTest, TimerFiresOnceAtItsLatestDeadline) {
  Simulator sim(1);
  std::vector<Duration> fired;
  Timer t(sim, [&] { fired.push_back(sim.Elapsed()); });
  t.Set(sim.Now() + 10ms);
  t.Set(sim.Now() + 30ms);  // later: the pending event re-checks
  t.Set(sim.Now() + 20ms);
  sim.RunFor(100ms);
  EXPECT_EQ(fired, (std::vector<Duration>{20ms}));
  t.Set(sim.Now() + 50ms);
  t.Set(sim.Now() + 5ms);  // earlier: replaces the pending event
  sim.RunFor(100ms);
  EXPECT_EQ(fired, (std::vector<Duration>{20ms, 105ms}));
  t.Set(sim.Now() + 5ms);
  t.Stop();
  sim.RunFor(100ms);
  EXPECT_EQ(fired.size(), 2u);
  EXPECT_EQ(t.Deadline(), TimePoint{});
}

TEST(SimulatorTest, RunUntilTrueStopsAtTheEventThatMakesItTrue) {
  Simulator sim(1);
  int n = 0;
  for (int i = 1; i <= 10; i++) sim.After(i * 1ms, [&] { n++; });
  EXPECT_TRUE(sim.RunUntilTrue([&] { return n == 3; }, Simulator::Start() + 1s));
  EXPECT_EQ(sim.Elapsed(), 3ms);
  EXPECT_FALSE(sim.RunUntilTrue([&] { return n == 100; }, Simulator::Start() + 1s));
  EXPECT_EQ(sim.Elapsed(), 1s);
}

// Packets sent back to back queue at the bottleneck: packet i (from 0) leaves it after
// (i + 1) serialization times and arrives one propagation delay later.
TEST(DatagramLinkTest, DeliveryTimesFollowRateAndDelay) {
  struct Case {
    const char* name;
    double rate;
    Duration delay;
    std::size_t size;
    Duration gap;
    Duration wantSerialization;
  };
  const Case cases[] = {
      {"10Mbit back to back", Mbps(10), 10ms, 1250, 0s, 1ms},
      {"100Mbit back to back", Mbps(100), 20ms, 1250, 0s, 100us},
      {"paced below rate", Mbps(10), 5ms, 1250, 3ms, 1ms},
      {"no bottleneck", 0, 7ms, 1350, 0s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim(7);
    DatagramLinkConfig cfg;
    cfg.rateBitsPerSecond = c.rate;
    cfg.delay = c.delay;
    DatagramLink link(sim, cfg, 1);
    Log log;
    link.SetReceiver(log.Sink(sim));
    SendEvery(
        sim, [&](base::Bytes b) { link.Send(std::move(b)); }, 5, c.size, c.gap);
    sim.RunFor(1s);
    ASSERT_EQ(log.arrivals.size(), 5u);
    EXPECT_FALSE(log.corrupt);
    for (std::int64_t i = 0; i < 5; i++) {
      const Duration want = c.gap == 0s ? c.wantSerialization * (i + 1) + c.delay
                                        : c.gap * i + c.wantSerialization + c.delay;
      EXPECT_EQ(log.arrivals[static_cast<std::size_t>(i)],
                (Arrival{static_cast<std::uint64_t>(i), want}))
          << "packet " << i;
    }
  }
}

// A drop-tail buffer of four packets (the one on the wire included) takes the first four
// of a burst and drops the rest; as the bottleneck drains, room opens again.
TEST(DatagramLinkTest, DropTailBufferDropsTheTailOfABurst) {
  Simulator sim(7);
  DatagramLinkConfig cfg;
  cfg.rateBitsPerSecond = Mbps(8);  // 1000 bytes per millisecond
  cfg.bufferBytes = 4000;
  cfg.delay = 1ms;
  DatagramLink link(sim, cfg, 1);
  Log log;
  link.SetReceiver(log.Sink(sim));
  auto send = [&](base::Bytes b) { link.Send(std::move(b)); };
  SendEvery(sim, send, 10, 1000, 0s);           // ids 0..9 at t=0
  SendEvery(sim, send, 3, 1000, 0s, 2ms, 100);  // ids 100..102 at t=2ms: 2 fit
  sim.RunUntil(Simulator::Start() + 2ms);
  EXPECT_EQ(link.BacklogBytes(), 4000);  // two packets left, two of the three new ones
  sim.RunFor(1s);
  EXPECT_EQ(log.IDs(), (std::vector<std::uint64_t>{0, 1, 2, 3, 100, 101}));
  EXPECT_EQ(link.Counters().queueDrops, 7u);
  EXPECT_EQ(link.Counters().deliveredPackets, 6u);
  EXPECT_EQ(log.arrivals.back().at, 7ms);  // six packets back to back, plus the delay
}

// A token bucket passes its burst and then its rate; traffic below the rate passes whole.
TEST(DatagramLinkTest, PolicerPassesBucketPlusRate) {
  struct Case {
    const char* name;
    Duration gap;           // offered rate: 1000-byte packets every gap
    std::uint64_t offered;  // over one second
    std::uint64_t wantMin, wantMax;
  };
  // Policer 8 Mbit/s = 1000 packets/s of 1000 bytes, bucket 10 packets.
  const Case cases[] = {
      {"twice the rate", 500us, 2000, 1009, 1011},
      {"ten times the rate", 100us, 10000, 1009, 1011},
      {"half the rate", 2ms, 500, 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim(7);
    DatagramLinkConfig cfg;
    cfg.policerBitsPerSecond = Mbps(8);
    cfg.policerBucketBytes = 10000;
    cfg.delay = 1ms;
    DatagramLink link(sim, cfg, 1);
    Log log;
    link.SetReceiver(log.Sink(sim));
    SendEvery(
        sim, [&](base::Bytes b) { link.Send(std::move(b)); }, c.offered, 1000, c.gap);
    sim.RunFor(2s);
    const auto got = log.arrivals.size();
    EXPECT_GE(got, c.wantMin);
    EXPECT_LE(got, c.wantMax);
    EXPECT_EQ(link.Counters().policerDrops, c.offered - got);
    // The burst passes whole before the first drop.
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(10, got); i++) {
      EXPECT_EQ(log.arrivals[i].id, i);
    }
    // Whatever passes stays in order.
    auto ids = log.IDs();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  }
}

// Where the policer sits against the bottleneck queue. A burst of 100 packets of 1000 bytes
// offered at one instant to an 8 Mbit/s link (1 ms a packet) behind or in front of a 4 Mbit/s
// policer with a bucket of 10 packets: in front of the queue the policer sees the burst at
// once and passes only its bucket; behind it, it sees a packet every millisecond, refills
// half a packet's tokens in each, and passes its bucket plus half of the 100 ms. A packet
// that the full buffer drops never reaches a policer behind it, so costs it no tokens.
TEST(DatagramLinkTest, PolicerBehindTheQueueSeesTheLinkRate) {
  struct Case {
    const char* name;
    bool afterQueue;
    std::int64_t buffer;  // bytes; 0: unlimited
    std::uint64_t wantPassed, wantPolicerDrops, wantQueueDrops;
  };
  const Case cases[] = {
      {"in front of the queue", false, 0, 10, 90, 0},
      {"behind the queue", true, 0, 60, 40, 0},
      // 20 packets fit the buffer; the bucket runs dry at the 20th, 19 ms in.
      {"behind a short queue", true, 20000, 19, 1, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim(3);
    DatagramLinkConfig cfg;
    cfg.rateBitsPerSecond = Mbps(8);
    cfg.bufferBytes = c.buffer;
    cfg.delay = 5ms;
    cfg.policerBitsPerSecond = Mbps(4);
    cfg.policerBucketBytes = 10000;
    cfg.policerAfterQueue = c.afterQueue;
    DatagramLink link(sim, cfg, 1);
    Log log;
    link.SetReceiver(log.Sink(sim));
    for (std::uint64_t i = 0; i < 100; i++) link.Send(Numbered(i, 1000));
    sim.RunFor(1s);
    // Tokens refill continuously, so a count may land one either side of the ideal.
    EXPECT_NEAR(static_cast<double>(log.arrivals.size()), static_cast<double>(c.wantPassed), 1);
    EXPECT_NEAR(static_cast<double>(link.Counters().policerDrops),
                static_cast<double>(c.wantPolicerDrops), 1);
    EXPECT_EQ(link.Counters().queueDrops, c.wantQueueDrops);
    EXPECT_EQ(log.arrivals.size() + link.Counters().Drops(), 100u);
    auto ids = log.IDs();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // The first ten pass whatever the order: the bucket starts full.
    for (std::uint64_t i = 0; i < 10; i++) EXPECT_EQ(log.arrivals.at(i).id, i);
  }
}

TEST(DatagramLinkTest, RandomLossMatchesItsRateAndDependsOnlyOnTheSeed) {
  auto run = [](std::uint64_t seed) {
    Simulator sim(seed);
    DatagramLinkConfig cfg;
    cfg.loss = 0.05;
    cfg.delay = 1ms;
    DatagramLink link(sim, cfg, sim.NewSeed());
    Log log;
    link.SetReceiver(log.Sink(sim));
    SendEvery(
        sim, [&](base::Bytes b) { link.Send(std::move(b)); }, 20000, 100, 10us);
    sim.RunFor(1s);
    EXPECT_EQ(link.Counters().randomDrops + log.arrivals.size(), 20000u);
    return log.IDs();
  };
  const auto a = run(11);
  const double lost = 1 - static_cast<double>(a.size()) / 20000;
  EXPECT_NEAR(lost, 0.05, 0.005);  // more than 3 standard deviations
  EXPECT_EQ(run(11), a);
  EXPECT_NE(run(12), a);
}

TEST(DatagramLinkTest, JitterKeepsOrderAndReorderingLetsPacketsOvertake) {
  Simulator sim(3);
  DatagramLinkConfig cfg;
  cfg.delay = 10ms;
  cfg.jitter = 5ms;
  DatagramLink plain(sim, cfg, sim.NewSeed());
  cfg.reorder = 0.1;
  cfg.reorderDelay = 3ms;
  DatagramLink reordering(sim, cfg, sim.NewSeed());
  Log a, b;
  plain.SetReceiver(a.Sink(sim));
  reordering.SetReceiver(b.Sink(sim));
  for (std::uint64_t i = 0; i < 1000; i++) {
    sim.At(Simulator::Start() + i * 1ms, [&, i] {
      plain.Send(Numbered(i, 200));
      reordering.Send(Numbered(i, 200));
    });
  }
  sim.RunFor(2s);
  EXPECT_EQ(a.IDs(), Iota(0, 1000));
  Duration minDelay = 1h, maxDelay = 0s;
  for (const auto& x : a.arrivals) {
    const Duration d = x.at - static_cast<std::int64_t>(x.id) * 1ms;
    minDelay = std::min(minDelay, d);
    maxDelay = std::max(maxDelay, d);
  }
  EXPECT_GE(minDelay, 10ms);
  EXPECT_LT(maxDelay, 15ms + 1ms);  // order keeping may add less than one gap
  EXPECT_GT(maxDelay - minDelay, 3ms);

  auto ids = b.IDs();
  EXPECT_NE(ids, Iota(0, 1000));
  EXPECT_GT(reordering.Counters().reordered, 50u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, Iota(0, 1000));  // nothing lost, nothing duplicated
  EXPECT_FALSE(b.corrupt);
}

TEST(DatagramPathTest, BlackHoleSwallowsAndFailureTellsBothEndsOnce) {
  Simulator sim(3);
  DatagramPathSettings net;
  net.rtt = 20ms;
  auto path = MakeDatagramPath(sim, "udp", net);
  Log toServer, toClient;
  path->SetReceiver(Side::kServer, toServer.Sink(sim));
  path->SetReceiver(Side::kClient, toClient.Sink(sim));
  int clientFails = 0, serverFails = 0;
  path->SetOnFail(Side::kClient, [&] { clientFails++; });
  path->SetOnFail(Side::kServer, [&] { serverFails++; });
  auto send = [&](base::Bytes b) { path->Send(Side::kClient, std::move(b)); };
  SendEvery(sim, send, 10, 100, 10ms);  // ids 0..9, 0-90 ms
  sim.At(Simulator::Start() + 25ms, [&] { path->SetBlackHole(true); });
  sim.At(Simulator::Start() + 55ms, [&] { path->SetBlackHole(false); });
  sim.At(Simulator::Start() + 95ms, [&] { path->Send(Side::kServer, Numbered(500, 100)); });
  sim.RunFor(200ms);
  EXPECT_EQ(toServer.IDs(), (std::vector<std::uint64_t>{0, 1, 2, 6, 7, 8, 9}));
  EXPECT_EQ(toClient.IDs(), (std::vector<std::uint64_t>{500}));
  EXPECT_EQ(path->Counters(Side::kClient).blackholeDrops, 3u);

  // A packet in flight when the path fails is lost too.
  sim.At(sim.Now(), [&] { path->Send(Side::kClient, Numbered(600, 100)); });
  sim.At(sim.Now() + 5ms, [&] { path->Fail(); });
  sim.At(sim.Now() + 6ms, [&] { path->Fail(); });
  sim.RunFor(100ms);
  EXPECT_FALSE(path->Send(Side::kClient, Numbered(601, 100)));
  EXPECT_FALSE(path->Writable(Side::kClient));
  sim.RunFor(100ms);
  EXPECT_EQ(toServer.arrivals.size(), 7u);
  EXPECT_EQ(clientFails, 1);
  EXPECT_EQ(serverFails, 1);
  EXPECT_EQ(path->Counters(Side::kClient).failDrops, 2u);
}

TEST(StreamLinkTest, InOrderAtRateAndDelay) {
  Simulator sim(3);
  StreamLinkConfig cfg;
  cfg.rateBitsPerSecond = Mbps(8);  // 1000 bytes per ms
  cfg.delay = 10ms;
  cfg.framingBytes = 0;
  StreamLink link(sim, cfg);
  Log log;
  link.SetReceiver(log.Sink(sim));
  SendEvery(
      sim, [&](base::Bytes b) { ASSERT_TRUE(link.Send(std::move(b))); }, 4, 2000, 0s);
  sim.RunFor(1s);
  EXPECT_EQ(log.arrivals, (std::vector<Arrival>{{0, 12ms}, {1, 14ms}, {2, 16ms}, {3, 18ms}}));
}

// A stall holds every byte in flight and stops the sender's side; when it ends the held
// packets arrive in order, and serialization resumes.
TEST(StreamLinkTest, StallHoldsDeliveryAndSendingUntilItEnds) {
  Simulator sim(3);
  StreamPathSettings net;
  net.rateBitsPerSecond = Mbps(8);
  net.rtt = 20ms;
  net.unsentLimitBytes = 10000;
  auto path = MakeStreamPath(sim, "tcp", net);
  path->link(Side::kClient).Config().framingBytes = 0;
  Log log;
  path->SetReceiver(Side::kServer, log.Sink(sim));
  std::vector<Duration> writable;  // when the sender's side unblocked
  path->SetOnWritable(Side::kClient, [&] {
    EXPECT_TRUE(path->Writable(Side::kClient));
    writable.push_back(sim.Elapsed());
  });
  // 1000-byte packets every 2 ms for 1 s: well below the rate.
  SendEvery(
      sim, [&](base::Bytes b) { path->Send(Side::kClient, std::move(b)); }, 500, 1000, 2ms);
  sim.At(Simulator::Start() + 300ms, [&] { path->StallUntil(sim.Now() + 200ms); });
  bool blockedDuringStall = false;
  sim.At(Simulator::Start() + 450ms, [&] {
    blockedDuringStall = !path->Writable(Side::kClient);
    EXPECT_TRUE(path->link(Side::kClient).Stalled());
  });
  sim.RunFor(2s);
  EXPECT_EQ(log.IDs(), Iota(0, 500));
  EXPECT_FALSE(log.corrupt);
  EXPECT_TRUE(blockedDuringStall);
  // The sender ignores the limit, so it unblocks once the backlog drains after the stall
  // (and may touch the limit again right after).
  ASSERT_FALSE(writable.empty());
  EXPECT_GT(writable.front(), 600ms);
  // Nothing arrives during the stall; the first arrival after it is at its end.
  for (const auto& a : log.arrivals) {
    EXPECT_FALSE(a.at > 300ms && a.at < 500ms) << "packet " << a.id << " at " << a.at.count();
  }
  auto first = std::find_if(log.arrivals.begin(), log.arrivals.end(),
                            [](const Arrival& a) { return a.at >= 500ms; });
  ASSERT_NE(first, log.arrivals.end());
  EXPECT_EQ(first->at, 500ms);
}

TEST(StreamLinkTest, FailureDropsHeldPacketsAndRefusesNewOnes) {
  Simulator sim(3);
  auto path = MakeStreamPath(sim, "tcp", {Mbps(8), 20ms, 65536});
  Log log;
  path->SetReceiver(Side::kServer, log.Sink(sim));
  int fails = 0;
  path->SetOnFail(Side::kClient, [&] { fails++; });
  for (std::uint64_t i = 0; i < 10; i++) path->Send(Side::kClient, Numbered(i, 1000));
  sim.RunFor(12ms);  // a few packets have arrived
  path->Fail();
  EXPECT_FALSE(path->Send(Side::kClient, Numbered(10, 1000)));
  sim.RunFor(1s);
  EXPECT_EQ(fails, 1);
  EXPECT_EQ(log.IDs(), Iota(0, log.arrivals.size()));
  EXPECT_LT(log.arrivals.size(), 10u);
  EXPECT_EQ(
      path->Counters(Side::kClient).deliveredPackets + path->Counters(Side::kClient).failDrops,
      11u);
}

// An orderly close delivers what was sent before it, refuses what comes after, and then
// ends the path for both sides.
TEST(StreamLinkTest, CloseDeliversWhatWasSentThenEndsThePath) {
  Simulator sim(3);
  auto path = MakeStreamPath(sim, "tcp", {Mbps(8), 20ms, 65536});
  Log log;
  path->SetReceiver(Side::kServer, log.Sink(sim));
  std::vector<Duration> fails;
  path->SetOnFail(Side::kClient, [&] { fails.push_back(sim.Elapsed()); });
  path->SetOnFail(Side::kServer, [&] { fails.push_back(sim.Elapsed()); });
  for (std::uint64_t i = 0; i < 5; i++) path->Send(Side::kClient, Numbered(i, 998));
  path->CloseFrom(Side::kClient);
  EXPECT_FALSE(path->Send(Side::kClient, Numbered(5, 998)));
  EXPECT_FALSE(path->Writable(Side::kClient));
  sim.RunFor(1s);
  EXPECT_EQ(log.IDs(), Iota(0, 5));
  // The last packet is serialized by 5 ms and arrives 10 ms later; then both ends learn.
  EXPECT_EQ(fails, (std::vector<Duration>{15ms, 15ms}));
  EXPECT_TRUE(path->Failed());
}

// One mixed run (bottleneck, jitter, loss, reordering, policer) repeated: the same seed gives
// the same arrivals at the same times; another seed does not.
TEST(ReproducibilityTest, SameSeedSameRun) {
  auto run = [](std::uint64_t seed) {
    Simulator sim(seed);
    DatagramPathSettings net;
    net.rateBitsPerSecond = Mbps(20);
    net.rtt = 40ms;
    net.jitter = 2ms;
    net.loss = 0.02;
    net.reorder = 0.01;
    net.reorderDelay = 5ms;
    net.policerBitsPerSecond = Mbps(10);
    net.policerBucketBytes = 30000;
    auto path = MakeDatagramPath(sim, "udp", net);
    Log log;
    path->SetReceiver(Side::kServer, log.Sink(sim));
    // Offered at about 15 Mbit/s with a varying gap.
    std::function<void(std::uint64_t)> next = [&](std::uint64_t i) {
      if (i == 3000) return;
      path->Send(Side::kClient, Numbered(i, 1200));
      sim.After(400us + sim.Rand().Upto(500us), [&next, i] { next(i + 1); });
    };
    next(0);
    sim.RunFor(5s);
    return log.arrivals;
  };
  const auto a = run(42);
  EXPECT_GT(a.size(), 1000u);
  EXPECT_EQ(run(42), a);
  EXPECT_NE(run(43), a);
}

TEST(TraceTest, RecordsPerSecondGoodputLossAndSenderState) {
  Simulator sim(5);
  DatagramPathSettings net;
  net.rateBitsPerSecond = Mbps(10);
  net.rtt = 20ms;
  net.policerBitsPerSecond = Mbps(4);
  net.policerBucketBytes = 10000;
  auto path = MakeDatagramPath(sim, "udp", net);
  std::uint64_t delivered = 0;
  path->SetReceiver(Side::kServer, [&](base::Bytes b) { delivered += b.size(); });
  TraceRecorder rec(
      sim, {path.get()}, Side::kClient, [&] { return delivered; },
      [] {
        PathSample s;
        s.label = "udp";
        s.smoothedRTT = 21ms;
        s.window = 50000;
        s.bbrState = "probe_bw";
        return std::vector<PathSample>{s};
      });
  std::vector<int> seen;
  rec.Start([&](const TraceRow& r) { seen.push_back(r.second); });
  // 8 Mbit/s offered: 1000-byte packets every millisecond for 5 s.
  SendEvery(
      sim, [&](base::Bytes b) { path->Send(Side::kClient, std::move(b)); }, 5000, 1000, 1ms);
  sim.RunFor(5s + 1ms);
  const Trace& t = rec.trace();
  ASSERT_EQ(t.rows.size(), 5u);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  // From the second second on the policer passes 4 Mbit/s and drops the other half.
  EXPECT_NEAR(t.GoodputBitsPerSecond(1, 5), Mbps(4), Mbps(0.05));
  EXPECT_NEAR(t.LossRate(1, 5), 0.5, 0.01);
  EXPECT_NEAR(static_cast<double>(t.rows[2].paths[0].link.policerDrops), 500, 2);
  EXPECT_EQ(t.rows[2].paths[0].sender.bbrState, "probe_bw");
  const std::string text = t.Format(2, 3);
  EXPECT_NE(text.find("probe_bw"), std::string::npos) << text;
  EXPECT_NE(text.find(" 3     4.00 | udp"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n   2 "), std::string::npos) << text;  // rows outside the range
}

}  // namespace
}  // namespace mirvak::sim
