// The sender: keep-alives, acknowledgement placement, probe time-outs and their back-off,
// padding, stream-path windows, hedging, pacing and the next wake-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "harness.h"

namespace mirvak::session {
namespace {

// Acknowledges everything the session sent so far (as the peer would).
void AckAll(Single& t, int pathIndex = 0) {
  const std::uint64_t pn = SessionPeer::sendPN(*t.s);
  if (pn == 0) return;
  t.Deliver({AckF({{0, pn - 1}})}, pathIndex);
}

bool OnlyFrames(const Decoded& d, std::initializer_list<wire::Type> types) {
  for (auto& f : d.frames) {
    if (std::find(types.begin(), types.end(), f.Type) == types.end()) return false;
  }
  return !d.frames.empty();
}

TEST(Sender, IdlePathSendsKeepAliveOnlyWhenDue) {
  Single t;
  auto first = t.Run();
  ASSERT_EQ(first.size(), 1u);  // the new path's probe
  EXPECT_TRUE(OnlyFrames(first[0], {wire::kTypePing}));
  AckAll(t);
  t.now += 14900ms;
  EXPECT_TRUE(t.Run().empty());
  // Jitter is fixed at factor 1.0 here, so the keep-alive is due 15 s after the last send.
  EXPECT_EQ(t.s->nextWake(), T0() + 15s);
  t.now = T0() + 15s;
  auto ka = t.Run();
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_TRUE(OnlyFrames(ka[0], {wire::kTypePing}));
}

TEST(Sender, DueAckGoesOutAloneOnThePathHeardFromLast) {
  Single t({}, 2);
  t.Run();
  for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
  AckAll(t, 0);
  t.now += 1ms;
  t.Deliver({Ping()}, 1);
  // The first eliciting packet makes the ACK due 25 ms later, not before.
  EXPECT_TRUE(t.Run(0).empty());
  EXPECT_TRUE(t.Run(1).empty());
  EXPECT_EQ(t.s->nextWake(), t.now + 25ms);
  t.now += 25ms;
  t.s->onTimer(t.now);
  EXPECT_TRUE(DrainDecoded(*t.s, t.ids[0], *t.keys.server).empty());
  auto on1 = DrainDecoded(*t.s, t.ids[1], *t.keys.server);
  ASSERT_EQ(on1.size(), 1u);
  EXPECT_TRUE(OnlyFrames(on1[0], {wire::kTypeAck}));
}

TEST(Sender, DueAckAlsoGoesOnABackupPathWhenTheAckPathLooksDead) {
  Single t({}, 2);
  t.Run();  // both paths send their probe at T0 and hear nothing back
  for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
  // 700 ms later (more than max(2 × 333 ms, 300 ms)) path 0 receives a packet.
  t.now += 700ms;
  t.Deliver({Ping()}, 0);
  t.now += 25ms;
  t.s->onTimer(t.now);
  auto on0 = DrainDecoded(*t.s, t.ids[0], *t.keys.server);
  auto on1 = DrainDecoded(*t.s, t.ids[1], *t.keys.server);
  ASSERT_EQ(on0.size(), 1u);
  ASSERT_EQ(on1.size(), 1u);
  EXPECT_TRUE(OnlyFrames(on0[0], {wire::kTypeAck}));
  EXPECT_TRUE(OnlyFrames(on1[0], {wire::kTypeAck}));
  // Before the threshold only the ACK path gets it.
  Single u({}, 2);
  u.Run();
  for (int id : u.ids) DrainDecoded(*u.s, id, *u.keys.server);
  u.now += 200ms;
  u.Deliver({Ping()}, 0);
  u.now += 25ms;
  u.s->onTimer(u.now);
  EXPECT_EQ(DrainDecoded(*u.s, u.ids[0], *u.keys.server).size(), 1u);
  EXPECT_TRUE(DrainDecoded(*u.s, u.ids[1], *u.keys.server).empty());
}

TEST(Sender, ProbeTimeoutBacksOffTo2s) {
  // RTT base 400 ms (smoothed 300 ms + 4 × 25 ms): 425, 850, 1700 ms, then 2 s each time.
  Single t;
  path& p = SessionPeer::pathAt(*t.s, 0);
  p.rtt.smoothed = 300ms;
  p.rtt.rttvar = 25ms;
  p.inFlight = 1000;
  p.lastEliciting = t.now;
  const base::Duration want[] = {425ms, 850ms, 1700ms, 2s, 2s, 2s, 2s, 2s};
  for (int n = 0; n < 8; n++) {
    p.ptoCount = n;
    EXPECT_EQ(p.ptoDeadline(false) - t.now, want[n]) << "count " << n;
  }
  // With several paths the back-off stops after one doubling.
  p.ptoCount = 5;
  EXPECT_EQ(p.ptoDeadline(true) - t.now, 850ms);
  // A loss timer pending, or nothing in flight: no probe time-out.
  p.lossTime = t.now;
  EXPECT_EQ(p.ptoDeadline(false), base::TimePoint{});
  p.lossTime = {};
  p.inFlight = 0;
  EXPECT_EQ(p.ptoDeadline(false), base::TimePoint{});
}

TEST(Sender, ProbeTimeoutsFireAtTheBackedOffTimes) {
  Single t;
  path& p = SessionPeer::pathAt(*t.s, 0);
  t.Run();  // the probe goes out and is never acknowledged
  p.rtt.smoothed = 300ms;
  p.rtt.rttvar = 25ms;
  std::vector<base::Duration> gaps;
  base::TimePoint last = t.now;
  for (int i = 0; i < 5; i++) {
    const base::TimePoint due = p.ptoDeadline(false);
    // The peer keeps talking (so the path is not silent) but acknowledges nothing.
    t.now = due - 1ms;
    t.Deliver({Ping()});
    t.Run();
    ASSERT_EQ(p.ptos, i) << "fired early";
    t.now = due;
    t.Run();
    ASSERT_EQ(p.ptos, i + 1);
    gaps.push_back(t.now - last);
    last = t.now;
  }
  EXPECT_EQ(gaps, (std::vector<base::Duration>{425ms, 850ms, 1700ms, 2s, 2s}));
  EXPECT_EQ(t.s->Stats(t.now).Paths[0].PTOs, 5);
}

TEST(Sender, ProbesCarryDataOnASinglePath) {
  Single t;
  t.Run();
  AckAll(t);
  auto st = *t.s->OpenStream("a:1");
  const std::string data(600, 'p');
  ASSERT_EQ(*st->Write(base::AsBytes(data)), 600u);
  auto sent = t.Run();
  ASSERT_EQ(sent.size(), 1u);
  t.now = SessionPeer::pathAt(*t.s, 0).ptoDeadline(false);
  auto probes = t.Run();
  ASSERT_EQ(probes.size(), 2u);
  // The first probe resends the outstanding data (and the OPEN); the second has nothing
  // left to carry and is a PING.
  bool hasData = false;
  for (auto& f : probes[0].frames) {
    if (f.Type == wire::kTypeStream) {
      hasData = true;
      EXPECT_EQ(f.Offset, 0u);
      EXPECT_EQ(f.Data.size(), 600u);
    }
  }
  EXPECT_TRUE(hasData);
  EXPECT_TRUE(probes[0].Has(wire::kTypeOpen));
  EXPECT_TRUE(OnlyFrames(probes[1], {wire::kTypePing}));
}

TEST(Sender, ProbesArePingsWhenAnotherHealthyPathTakesOver) {
  Single t({}, 2);
  t.Run();
  for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
  AckAll(t, 0);
  path& a = SessionPeer::pathAt(*t.s, 0);
  path& b = SessionPeer::pathAt(*t.s, 1);
  // b looks slower, so that the data goes on a; the OPEN is delivered beforehand.
  b.rtt.smoothed = 200ms;
  auto st = *t.s->OpenStream("a:1");
  t.Run();
  AckAll(t, 0);
  t.now += 1s;
  // No stale-path probes in this test: they would copy a's data onto b early.
  a.probeGap = b.probeGap = 1h;
  a.lastProbe = b.lastProbe = t.now;
  const std::string data(3000, 'x');
  ASSERT_EQ(*st->Write(base::AsBytes(data)), 3000u);
  t.RunPaced(20ms);
  ASSERT_FALSE(st->hasData());
  ASSERT_GT(a.inFlight, 0);
  ASSERT_EQ(b.inFlight, 0);
  DrainDecoded(*t.s, b.id, *t.keys.server);
  const base::TimePoint pto = a.ptoDeadline(true);
  ASSERT_NE(pto, base::TimePoint{});
  t.now = pto;
  t.s->onTimer(t.now);
  auto onA = DrainDecoded(*t.s, a.id, *t.keys.server);
  auto onB = DrainDecoded(*t.s, b.id, *t.keys.server);
  EXPECT_EQ(a.ptoCount, 1);
  ASSERT_EQ(onA.size(), 2u);
  for (auto& d : onA) EXPECT_TRUE(OnlyFrames(d, {wire::kTypePing})) << "probe carries more";
  // All outstanding bytes went out again on b, compared byte for byte.
  std::string resent(3000, '?');
  std::uint64_t bytes = 0;
  for (auto& d : onB) {
    for (auto& f : d.frames) {
      if (f.Type == wire::kTypeStream) {
        std::copy(f.Data.begin(), f.Data.end(),
                  resent.begin() + static_cast<std::ptrdiff_t>(f.Offset));
        bytes += f.Data.size();
      }
    }
  }
  EXPECT_EQ(bytes, 3000u);
  EXPECT_EQ(resent, data);
}

TEST(Sender, PaddingOnlyForEarlyStreamBytesAndOpen) {
  for (bool noPadding : {false, true}) {
    Config cfg;
    cfg.NoPadding = noPadding;
    Single t(cfg);
    t.Run();
    AckAll(t);
    auto st = *t.s->OpenStream("a:1");
    auto open = t.Run();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].padded, !noPadding);  // an OPEN frame sets the padding flag
    const std::string body(16383, 'b');
    ASSERT_EQ(*st->Write(base::AsBytes(body)), body.size());
    // Let the pacer send it all.
    while (st->hasData()) {
      t.now = std::max(t.now, t.s->nextWake());
      t.Run();
      AckAll(t);
    }
    struct Step {
      const char* name;
      std::uint64_t off;
      bool padded;
    };
    for (Step s : {Step{"offset 16383", 16383, !noPadding}, Step{"offset 16384", 16384, false}}) {
      t.now += 1s;
      ASSERT_EQ(*st->Write(base::AsBytes("z")), 1u);
      auto pkts = t.Run();
      ASSERT_EQ(pkts.size(), 1u) << s.name;
      ASSERT_EQ(pkts[0].Count(wire::kTypeStream), 1) << s.name;
      EXPECT_EQ(pkts[0].frames.back().Offset, s.off) << s.name;
      EXPECT_EQ(pkts[0].padded, s.padded) << s.name;
      AckAll(t);
    }
  }
}

TEST(Sender, LonelyStreamPathWindowAndQueue) {
  Single t({}, 1, /*reliable=*/true);
  path& p = SessionPeer::pathAt(*t.s, 0);
  p.alone = true;
  p.rtt.update(50ms, 0ms);
  EXPECT_EQ(p.window(), 4194304);
  p.alone = false;
  EXPECT_EQ(p.window(), std::max<std::int64_t>(2 * p.cc->window(), 2 * p.maxPlain + 48));
  // The whole 4 MiB may be in flight, but only one packet waits in the queue.
  p.alone = true;
  p.probes = 0;
  p.inFlight = 4194304 - p.maxPlain - 24;
  EXPECT_TRUE(p.ready(t.now));
  p.inFlight = 4194304 - p.maxPlain;
  EXPECT_FALSE(p.ready(t.now));
  p.inFlight = 0;
  p.probes = 1;
  auto st = *t.s->OpenStream("a:1");
  const std::string data(200000, 'w');
  ASSERT_GT(*st->Write(base::AsBytes(data)), 0u);
  t.s->onTimer(t.now);
  EXPECT_LE(t.s->queued(t.ids[0]), 2u);
  EXPECT_GE(t.s->queued(t.ids[0]), 1u);
}

TEST(Sender, HedgingCopiesOldStreamPathDataOnceOntoTheOtherPath) {
  Single t({}, 2, /*reliable=*/true);
  t.Run();
  for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
  t.now += 300ms;
  AckAll(t, 0);  // an RTT sample of 300 ms on both paths
  path& a = SessionPeer::pathAt(*t.s, 0);
  path& b = SessionPeer::pathAt(*t.s, 1);
  a.probeGap = b.probeGap = 1h;  // keep stale-path probes out of the count
  a.lastProbe = b.lastProbe = t.now;
  auto st = *t.s->OpenStream("a:1");
  const std::string data(20000, 'h');
  ASSERT_EQ(*st->Write(base::AsBytes(data)), data.size());
  t.now += 1ms;
  const base::TimePoint sentAt = t.now;
  t.s->onTimer(t.now);
  // b's share is acknowledged soon, so b is the fresh path when a's data grows old.
  ASSERT_FALSE(b.sent.empty());
  const std::uint64_t bpn = b.sent.back()->pn;
  t.now = sentAt + 300ms;
  t.Deliver({AckF({{bpn, bpn}})}, 1);
  std::uint64_t onA = 0;
  for (std::size_t i = 0; i < a.sent.size(); i++) {
    for (auto& c : a.sent[i]->chunks) onA += c.len;
  }
  ASSERT_GT(onA, 0u);
  DrainDecoded(*t.s, t.ids[0], *t.keys.server);
  DrainDecoded(*t.s, t.ids[1], *t.keys.server);
  // Hedge delay: max(2 × max(a's min RTT 300 ms, b's smoothed 300 ms) + 100 ms, 500 ms).
  t.now = sentAt + 699ms;
  t.s->onTimer(t.now);
  for (std::size_t i = 0; i < a.sent.size(); i++) EXPECT_FALSE(a.sent[i]->hedged);
  EXPECT_TRUE(DrainDecoded(*t.s, t.ids[1], *t.keys.server).empty());
  t.now = sentAt + 700ms;
  t.s->onTimer(t.now);
  for (std::size_t i = 0; i < a.sent.size(); i++) {
    if (!a.sent[i]->chunks.empty()) {
      EXPECT_TRUE(a.sent[i]->hedged);
    }
  }
  std::uint64_t copied = 0;
  for (auto& d : DrainDecoded(*t.s, t.ids[1], *t.keys.server)) {
    for (auto& f : d.frames) {
      if (f.Type == wire::kTypeStream) copied += f.Data.size();
    }
  }
  EXPECT_EQ(copied, onA);
  // Once the copies are acknowledged, later rounds do not hedge a's packets again.
  ASSERT_FALSE(b.sent.empty());
  t.now += 300ms;
  t.Deliver({AckF({{b.sent.back()->pn, b.sent.back()->pn}})}, 1);
  t.now += 2s;
  t.s->onTimer(t.now);
  std::uint64_t again = 0;
  for (auto& d : DrainDecoded(*t.s, t.ids[1], *t.keys.server)) {
    for (auto& f : d.frames) {
      if (f.Type == wire::kTypeStream && f.Offset < onA) again += f.Data.size();
    }
  }
  EXPECT_EQ(again, 0u);
}

TEST(Sender, PacingInStartupSpacesPacketsAfterABurstOfTen) {
  Single t;
  t.Run();
  AckAll(t);
  t.now += 1s;  // the path has been idle for a while
  auto st = *t.s->OpenStream("a:1");
  const std::string data(60000, 'g');
  ASSERT_GT(*st->Write(base::AsBytes(data)), 0u);
  t.s->onTimer(t.now);
  const std::size_t burst = t.s->queued(t.ids[0]);
  // An idle path may send ten paced packets back to back, then waits for the pacer; in
  // startup (no rate estimate yet) it releases no quanta.
  EXPECT_EQ(burst, 10u);
  path& p = SessionPeer::pathAt(*t.s, 0);
  EXPECT_GT(p.nextSend, t.now);
  EXPECT_EQ(t.s->nextWake(), p.nextSend);
}

// The pacing arithmetic of a datagram path, driven as a driver does: wake at nextSend (or a
// little late), send while the path is released. Each release is one quantum (about 1 ms of
// the rate, at least kQuantumPackets packets), nothing is released between two of them, and
// the rate over many releases is the pacing rate, late wake-ups included.
TEST(Pacing, ReleasesQuantaAtTheRate) {
  struct Case {
    const char* name;
    double rate;                // bytes per second
    base::Duration lateEvery2;  // every second wake-up comes this late
    double perQuantum;          // packets of 1350 bytes per quantum
    bool quanta = true;         // false: each packet waits for its own gap
  };
  const std::vector<Case> cases = {
      {"100 Mbit/s: 1 ms of rate", 12.5e6, 0ns, 12500.0 / 1350},
      {"10 Mbit/s: the packet floor", 1.25e6, 0ns, kQuantumPackets},
      {"1 Gbit/s: 1 ms of rate", 125e6, 0ns, 125000.0 / 1350},
      {"100 Mbit/s, late wake-ups", 12.5e6, 300us, 12500.0 / 1350},
      {"100 Mbit/s without quanta", 12.5e6, 0ns, 1, false},
  };
  constexpr int kSize = 1350;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TimePoint t0 = T0();
    path p(0, "udp", false, kSize, nullptr, t0, 1s);
    base::TimePoint now = t0;
    base::TimePoint start{};
    std::int64_t bytes = 0;  // sent in the releases after the first, before the latest
    std::size_t minN = 1000000, maxN = 0;
    for (int i = 0; i < 400; i++) {
      now = std::max(now, p.nextSend) + (i % 2 == 1 ? c.lateEvery2 : 0ns);
      if (i == 1) start = now;
      std::size_t n = 0;
      while (p.released(now)) {
        p.pace(kSize, c.rate, now, c.quanta);
        n++;
        ASSERT_LT(n, 10000u);
      }
      ASSERT_GT(p.nextSend, now);
      // Not released again until the rate has paid for the quantum.
      EXPECT_FALSE(p.released(p.nextSend - 1ns));
      if (i == 0) {
        // The first release after idle: nine gaps of catch-up beyond the quantum.
        EXPECT_GE(static_cast<double>(n), 9 + c.perQuantum);
        continue;
      }
      if (i < 399) bytes += static_cast<std::int64_t>(n) * kSize;
      if (c.lateEvery2 == 0ns) {
        minN = std::min(minN, n);
        maxN = std::max(maxN, n);
      }
    }
    if (c.lateEvery2 == 0ns) {
      EXPECT_GE(static_cast<double>(minN), std::floor(c.perQuantum));
      EXPECT_LE(static_cast<double>(maxN), std::ceil(c.perQuantum) + 1);
    }
    // Over the releases the path sends at its pacing rate, late wake-ups or not.
    const double secs = std::chrono::duration<double>(now - start).count();
    ASSERT_GT(secs, 0);
    const double rate = static_cast<double>(bytes) / secs;
    EXPECT_NEAR(rate, c.rate, c.rate * 0.03);
  }
}

TEST(Sender, IdleTimeoutClosesTheSession) {
  Config cfg;
  cfg.IdleTimeout = 5s;
  Single t(cfg);
  t.Run();
  AckAll(t);  // nothing in flight, so the path is never silent
  t.now += 5s;
  t.Run();
  EXPECT_FALSE(t.s->Done());
  t.now += 1ms;
  t.s->onTimer(t.now);
  EXPECT_TRUE(t.s->Done());
  EXPECT_EQ(t.s->Err().Message(), "idle timeout");
}

TEST(Sender, SilentPathIsRemoved) {
  Single t({}, 2);
  t.Run();
  t.Deliver({AckF({{0, 0}})}, 0);  // path 0's probe is acknowledged, path 1's never is
  std::vector<std::string> down;
  Hooks h;
  h.PathRemoved = [&](int id, const base::Error& e) {
    down.push_back(std::to_string(id) + " " + e.Message());
  };
  t.s->SetHooks(h);
  // Datagram silence limit with the initial RTT: max(2 s, 3 × 999 ms + 75 ms) = 3072 ms.
  path& p1 = SessionPeer::pathAt(*t.s, 1);
  EXPECT_EQ(p1.deadTimeout(), 3072ms);
  for (int i = 0; i < 40 && down.empty(); i++) {
    t.now += 100ms;
    t.Deliver({Ping()}, 0);
    t.s->onTimer(t.now);
  }
  EXPECT_EQ(down, (std::vector<std::string>{"1 path silent"}));
}

TEST(Sender, StalePathProbeCopiesDataInFlightElsewhere) {
  Single t({}, 2);
  t.Run();
  for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
  t.now += 50ms;
  AckAll(t, 0);
  path& a = SessionPeer::pathAt(*t.s, 0);
  path& b = SessionPeer::pathAt(*t.s, 1);
  b.rtt.smoothed = 2s;  // the data goes on a
  a.lastProbe = b.lastProbe = t.now;
  auto st = *t.s->OpenStream("a:1");
  t.Run();
  AckAll(t, 0);
  const std::string data(1000, 's');
  ASSERT_EQ(*st->Write(base::AsBytes(data)), data.size());
  t.now += 1ms;
  t.s->onTimer(t.now);
  ASSERT_GT(a.inFlight, 0);
  ASSERT_EQ(b.inFlight, 0);
  DrainDecoded(*t.s, t.ids[0], *t.keys.server);
  // b's probe gap (1 s with the fixed jitter) has not passed: no copy yet.
  EXPECT_TRUE(DrainDecoded(*t.s, t.ids[1], *t.keys.server).empty());
  // Make b's probe due 20 ms from now, well before a's probe time-out.
  b.lastProbe = t.now - 1s + 20ms;
  t.now = b.probeAt();
  ASSERT_LT(t.now, a.ptoDeadline(true));
  t.s->onTimer(t.now);
  auto onB = DrainDecoded(*t.s, t.ids[1], *t.keys.server);
  ASSERT_EQ(onB.size(), 1u);
  std::string copy;
  for (auto& f : onB[0].frames) {
    if (f.Type == wire::kTypeStream) copy.append(base::AsText(f.Data));
  }
  EXPECT_EQ(copy, data);
  EXPECT_EQ(b.lastProbe, t.now);
  // The copy changed nothing on the stream: nothing is queued for retransmission.
  EXPECT_EQ(st->retxCount(), 0u);
}

TEST(Sender, KeepAliveComesSoonerWhileDataFlows) {
  Single t;
  path& p = SessionPeer::pathAt(*t.s, 0);
  t.Run();
  AckAll(t);
  EXPECT_EQ(p.keepAliveAt(), p.lastSend + 15s);
  auto st = *t.s->OpenStream("a:1");
  t.now += 100ms;
  t.Deliver({StreamF(0, 0, "data")});
  EXPECT_EQ(p.lastRecvData, t.now);
  EXPECT_EQ(p.keepAliveAt(), std::max(p.lastSend, p.lastRecv) + 1s);
  // Ten seconds after the last data, the normal interval applies again.
  t.now += 10s;
  t.Deliver({Ping()});
  EXPECT_EQ(p.keepAliveAt(), p.lastSend + p.keepAlive);
}

TEST(Sender, LoneStreamPathThatStopsMovingIsRemovedAsStalled) {
  // The limit is max(8 × the path's own minimum RTT, 10 s), whatever the controller's
  // windowed minimum (here it has no sample at all) says.
  struct Case {
    const char* name;
    base::Duration minRTT;  // zero: no RTT sample
    base::Duration limit;
  };
  for (const Case& c : {Case{"no sample", 0ms, 10s}, Case{"min RTT 2 s", 2s, 16s}}) {
    SCOPED_TRACE(c.name);
    Single t({}, 1, /*reliable=*/true);
    t.Run();
    if (c.minRTT > 0ms) {
      path& p = SessionPeer::pathAt(*t.s, 0);
      p.rtt.update(c.minRTT, 0ms);
    }
    std::vector<std::string> down;
    Hooks h;
    h.PathRemoved = [&](int, const base::Error& e) { down.push_back(e.Message()); };
    t.s->SetHooks(h);
    // The peer keeps talking but never acknowledges the probe: the path is not silent, but
    // its oldest packet stays outstanding for the limit.
    for (int i = 0; i < 200 && down.empty(); i++) {
      t.now += 200ms;
      t.Deliver({Ping()});
      t.s->onTimer(t.now);
    }
    EXPECT_EQ(down, (std::vector<std::string>{"path stalled"}));
    EXPECT_GT(t.now - T0(), c.limit);
    EXPECT_LE(t.now - T0(), c.limit + 200ms);
  }
}

TEST(Goodput, BusyTimeAndWallClockWindows) {
  Single t;
  path& p = SessionPeer::pathAt(*t.s, 0);
  p.rtt.smoothed = 100ms;
  const base::TimePoint t0 = t.now;
  // Busy (at least half the window in flight) for one second.
  p.inFlight = p.window();
  p.busy(t0);
  p.busy(t0 + 1s);
  EXPECT_EQ(p.gpBusy, 1s);
  p.onDelivered(2'000'000, t0 + 1s);
  EXPECT_DOUBLE_EQ(p.goodput, 2e6);
  EXPECT_EQ(p.gpStamp, t0 + 1s);
  // The rate the scheduler uses is the goodput while the controller has no estimate.
  EXPECT_DOUBLE_EQ(p.rate(t0 + 2s), 2e6);
  EXPECT_DOUBLE_EQ(p.rate(t0 + 12s), p.cc->deliveryRate());
  // A faster second of wall-clock delivery raises it.
  p.onDelivered(3'000'000, t0 + 2s);
  EXPECT_DOUBLE_EQ(p.goodput, 3e6 + 2e6);
}

// A driver that runs onTimer exactly at nextWake() must see every limit acted upon by the
// round at that wake-up: the next wake-up always lies later, and the idle, silence and stall
// limits fire 1 ns after they are reached (they are "longer than" limits).
TEST(Sender, RoundAtNextWakeMovesTheWakeForward) {
  struct Case {
    const char* name;
    Config cfg;
    int paths;
    bool reliable;
    // Prepares the session after its first round.
    std::function<void(Single&)> setup;
    // Called before every round; may deliver packets.
    std::function<void(Single&)> feed;
    // The moment the limit is reached, computed before the round that should act on it.
    std::function<base::TimePoint(Single&)> limit;
    // The expected outcome has happened.
    std::function<bool(Single&, const std::vector<std::string>&)> happened;
  };
  Config idle;
  idle.IdleTimeout = 5s;
  const std::vector<Case> cases = {
      {"idle timeout", idle, 1, false, [](Single& t) { AckAll(t); }, nullptr,
       [](Single& t) { return SessionPeer::pathAt(*t.s, 0).lastRecv + 5s; },
       [](Single& t, const std::vector<std::string>&) {
         return t.s->Done() && t.s->Err().Message() == "idle timeout";
       }},
      {"path silent",
       {},
       2,
       false,
       [](Single& t) {
         t.Deliver({AckF({{0, 0}})}, 0);
       },
       nullptr,
       [](Single& t) {
         path& p = SessionPeer::pathAt(*t.s, 1);
         return p.silentSince(SessionPeer::pathAt(*t.s, 0).lastAcked) + p.deadTimeout();
       },
       [](Single&, const std::vector<std::string>& down) {
         return down == std::vector<std::string>{"1 path silent"};
       }},
      {"path stalled",
       {},
       1,
       true,
       nullptr,
       // The peer keeps talking (so the path is never silent) but acknowledges nothing.
       [](Single& t) {
         if (SessionPeer::pathAt(*t.s, 0).lastRecv + 1s <= t.now) t.Deliver({Ping()});
       },
       [](Single& t) { return SessionPeer::pathAt(*t.s, 0).stallDeadline(); },
       [](Single&, const std::vector<std::string>& down) {
         return down == std::vector<std::string>{"0 path stalled"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Single t(c.cfg, c.paths, c.reliable);
    std::vector<std::string> down;
    Hooks h;
    h.PathRemoved = [&](int id, const base::Error& e) {
      down.push_back(std::to_string(id) + " " + e.Message());
    };
    t.s->SetHooks(h);
    t.Run();
    if (c.setup) c.setup(t);
    t.s->onTimer(t.now);
    base::TimePoint limitAtEvent{};
    bool done = false;
    for (int i = 0; i < 500 && !done; i++) {
      const base::TimePoint w = t.s->nextWake();
      ASSERT_GE(w, t.now);
      t.now = w;
      if (c.feed) c.feed(t);
      const base::TimePoint lim = c.limit(t);
      t.s->onTimer(t.now);
      for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
      done = c.happened(t, down);
      if (done) {
        limitAtEvent = lim;
        break;
      }
      if (t.s->nextWake() <= w) {
        ADD_FAILURE() << "round " << i << " at a wake-up changed nothing";
        break;
      }
    }
    if (!done) {
      ADD_FAILURE() << "the limit never fired";
      continue;
    }
    EXPECT_EQ(t.now, limitAtEvent + 1ns);
  }
}

// Something that is due (an acknowledgement, a keep-alive) while every path's queue is full
// waits for the queue to drain instead of asking for a round at once, again and again.
TEST(Sender, DueWorkWithEveryQueueFullWaitsForTheWriter) {
  struct Case {
    const char* name;
    std::function<void(Single&)> makeDue;
    wire::Type expect;
  };
  const std::vector<Case> cases = {
      {"ack",
       [](Single& t) {
         t.Deliver({Ping()});
         t.Deliver({Ping()});  // the second eliciting packet makes the ACK due now
       },
       wire::kTypeAck},
      {"keep-alive", [](Single& t) { t.now = SessionPeer::pathAt(*t.s, 0).keepAliveAt(); },
       wire::kTypePing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Single t;
    t.Run();
    AckAll(t);
    t.s->onTimer(t.now);
    path& p = SessionPeer::pathAt(*t.s, 0);
    while (p.out.hasRoom()) {
      p.out.slot(16).assign(16, 0);
      p.out.commit();
    }
    t.now += 1ms;
    c.makeDue(t);
    t.s->onTimer(t.now);
    EXPECT_GT(t.s->nextWake(), t.now);
    EXPECT_FALSE(t.s->wakePending());
    // The writer takes ten packets: the queue is below its ready level and the work goes.
    base::Bytes out;
    for (int i = 0; i < 10; i++) ASSERT_TRUE(t.s->popPacket(t.ids[0], out));
    EXPECT_TRUE(t.s->wakePending());
    t.s->onTimer(t.now);
    std::vector<Decoded> got;
    while (t.s->popPacket(t.ids[0], out)) {
      if (out.size() > 16) got.push_back(Decode(*t.keys.server, out));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].Has(c.expect));
  }
}

// One datagram path with data in flight and its queue full (the writer is blocked), the peer
// still talking but acknowledging nothing. While the queue is full no probe can go out, so
// no probe time-out fires: rounds at one instant change nothing and ask to be woken later,
// the count of time-outs and the retransmission list stay put. Once the writer drains the
// queue, the time-out fires once, its probes go out, and the next one is measured from it.
TEST(Sender, FullQueueHoldsTheProbeTimeoutInsteadOfSpinning) {
  Single t;
  t.Run();
  AckAll(t);
  auto st = *t.s->OpenStream("a:1");
  const std::string data(20000, 'd');
  ASSERT_EQ(*st->Write(base::AsBytes(data)), 20000u);
  t.RunPaced(50ms);
  path& p = SessionPeer::pathAt(*t.s, 0);
  ASSERT_GT(p.inFlight, 0);
  while (p.out.hasRoom()) {
    p.out.slot(16).assign(16, 0);
    p.out.commit();
  }
  const std::size_t retx = st->retxCount();
  const int ptos = p.ptos;
  // Walk through many time-out deadlines; the peer pings every 500 ms so that the path is
  // never silent.
  const base::TimePoint end = t.now + 20s;
  int sameInstant = 0;
  while (t.now < end) {
    const base::TimePoint before = t.now;
    t.s->onTimer(t.now);
    const base::TimePoint w = t.s->nextWake();
    if (w <= t.now) {
      ASSERT_LT(++sameInstant, 5) << "rounds at one instant keep asking for another";
    } else {
      sameInstant = 0;
    }
    t.now = std::min(std::max(w, t.now), before + 500ms);
    if (t.now == before + 500ms) t.Deliver({Ping()});
  }
  EXPECT_EQ(p.ptos, ptos) << "a time-out fired with no room for its probes";
  EXPECT_EQ(st->retxCount(), retx);
  EXPECT_FALSE(t.s->Done());
  // The writer takes ten packets: the time-out fires once and its probes are queued.
  base::Bytes out;
  for (int i = 0; i < 10; i++) ASSERT_TRUE(t.s->popPacket(t.ids[0], out));
  EXPECT_TRUE(t.s->wakePending());
  t.s->onTimer(t.now);
  EXPECT_EQ(p.ptos, ptos + 1);
  int probes = 0;
  while (t.s->popPacket(t.ids[0], out)) {
    if (out.size() > 16) probes++;
  }
  EXPECT_GE(probes, 2);
  EXPECT_GT(t.s->nextWake(), t.now);
}

// The time-out is measured from the later of the last ack-eliciting send and the last
// time-out, with one path or several.
TEST(Sender, ProbeTimeoutCountsFromTheLastTimeout) {
  Single t({}, 2);
  path& p = SessionPeer::pathAt(*t.s, 0);
  p.rtt.smoothed = 300ms;
  p.rtt.rttvar = 25ms;
  p.inFlight = 1000;
  p.lastEliciting = t.now;
  p.ptoCount = 4;
  p.lastPTO = t.now + 3s;
  EXPECT_EQ(p.ptoDeadline(false), t.now + 5s);
  EXPECT_EQ(p.ptoDeadline(true), t.now + 3s + 850ms);
}

// The same chunk declared lost twice (two time-outs of one packet) is retransmitted once.
TEST(Sender, RetransmissionListHoldsAChunkOnce) {
  Single t;
  t.Run();
  AckAll(t);
  auto st = *t.s->OpenStream("a:1");
  ASSERT_EQ(*st->Write(base::AsBytes(std::string(3000, 'r'))), 3000u);
  t.RunPaced(20ms);
  path& p = SessionPeer::pathAt(*t.s, 0);
  ASSERT_GT(p.inFlight, 0);
  SessionPeer::onPTO(*t.s, p, t.now);
  const std::size_t once = st->retxCount();
  ASSERT_GT(once, 0u);
  SessionPeer::onPTO(*t.s, p, t.now + 1s);
  EXPECT_EQ(st->retxCount(), once);
}

// Choosing between a faster path that is not ready and a slower one that is. The sender
// waits for the faster (healthy) path, unless that one is a datagram path held back only by
// its pacing while it carries a load, and the ready path's delivery estimate is under twice
// the faster one's.
TEST(Sender, WaitForTheFasterPathUnlessItIsSaturated) {
  struct Case {
    const char* name;
    std::function<void(path& fast, path& slow)> setup;
    bool useSlow;  // data goes on the slow path now; else the sender waits
  };
  // Both paths deliver 2.5 MB/s; the fast one has 30 ms of RTT, the slow one 80 ms. The
  // fast one is paced (its next send 1 ms ahead), has 30 000 of its 43 200 bytes of window in
  // flight and owes nothing.
  const std::vector<Case> cases = {
      {"saturated by pacing", [](path&, path&) {}, true},
      {"light load", [](path& fast, path&) { fast.inFlight = 10000; }, false},
      {"slow path too far behind", [](path&, path& slow) { slow.rtt.smoothed = 200ms; }, false},
      {"window full", [](path& fast, path&) { fast.inFlight = 42000; }, false},
      {"queue near full",
       [](path& fast, path&) {
         for (std::size_t i = 0; i <= kReadyQueue; i++) {
           fast.out.slot(16).assign(16, 0);
           fast.out.commit();
         }
       },
       false},
      {"stream path", [](path& fast, path&) { fast.reliable = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Single t({}, 2);
    t.Run();
    for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
    auto st = *t.s->OpenStream("a:1");
    SessionPeer::control(*t.s).clear();  // only stream data is waiting
    ASSERT_EQ(*st->Write(base::AsBytes(std::string(5000, 's'))), 5000u);
    path& fast = SessionPeer::pathAt(*t.s, 0);
    path& slow = SessionPeer::pathAt(*t.s, 1);
    for (path* p : {&fast, &slow}) {
      p->probes = 0;
      p->goodput = 2.5e6;
      p->gpStamp = t.now;
    }
    fast.rtt.smoothed = 30ms;
    slow.rtt.smoothed = 80ms;
    fast.inFlight = 30000;
    fast.nextSend = t.now + 1ms;
    fast.releaseEnd = {};  // no pacing quantum open
    c.setup(fast, slow);
    const auto [chosen, data] = SessionPeer::choosePath(*t.s, t.now);
    if (c.useSlow) {
      EXPECT_EQ(chosen, &slow);
      EXPECT_TRUE(data);
    } else if (fast.reliable) {
      // A stream path is not held back by pacing: it is ready and better.
      EXPECT_EQ(chosen, &fast);
    } else {
      EXPECT_EQ(chosen, nullptr);
    }
  }
}

// A spy around a path's controller that counts the application-limited marks.
class CountingCC final : public congestionControl {
 public:
  explicit CountingCC(std::unique_ptr<congestionControl> inner) : inner_(std::move(inner)) {}
  base::Duration baseRTT() const override { return inner_->baseRTT(); }
  double deliveryRate() const override { return inner_->deliveryRate(); }
  void onAcked(std::span<sentPacket* const> packets, std::int64_t inFlight, const rttStats& rtt,
               base::TimePoint now) override {
    inner_->onAcked(packets, inFlight, rtt, now);
  }
  void onAppLimited(std::int64_t inFlight) override {
    marks++;
    inner_->onAppLimited(inFlight);
  }
  void onLost(std::span<sentPacket* const> packets, base::TimePoint now) override {
    inner_->onLost(packets, now);
  }
  void onSent(sentPacket& p, std::int64_t inFlight, base::TimePoint now) override {
    inner_->onSent(p, inFlight, now);
  }
  double pacingRate() const override { return inner_->pacingRate(); }
  std::int64_t window() const override { return inner_->window(); }
  int marks = 0;

 private:
  std::unique_ptr<congestionControl> inner_;
};

// A round that ends before its packet limit tells the controller of every path that could
// have sent one more full packet now that it is application-limited; a path held back by its
// window or its pacing, or a round that used its whole limit, is not marked.
TEST(Sender, AppLimitedMarksOnlyPathsThatCouldHaveSent) {
  struct Case {
    const char* name;
    bool reliable;
    std::function<void(Single&, path&)> setup;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"idle datagram path", false, [](Single&, path&) {}, true},
      {"idle stream path", true, [](Single&, path&) {}, true},
      {"paced", false, [](Single& t, path& p) { p.nextSend = t.now + 1ms; }, false},
      {"stream path ignores pacing", true, [](Single& t, path& p) { p.nextSend = t.now + 1ms; },
       true},
      {"window full", false, [](Single&, path& p) { p.inFlight = p.window(); }, false},
      {"round used its limit", false,
       [](Single& t, path&) {
         auto st = *t.s->OpenStream("a:1");
         ASSERT_EQ(*st->Write(base::AsBytes(std::string(60000, 'b'))), 60000u);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Single t({}, 1, c.reliable);
    t.Run();
    AckAll(t);
    t.s->onTimer(t.now);
    path& p = SessionPeer::pathAt(*t.s, 0);
    auto spy = std::make_unique<CountingCC>(std::move(p.cc));
    CountingCC& cc = *spy;
    p.cc = std::move(spy);
    t.now += 100ms;
    p.lastEliciting = t.now;  // no probe time-out in this round
    c.setup(t, p);
    t.s->onTimer(t.now);
    EXPECT_EQ(cc.marks > 0, c.marked) << cc.marks;
  }
}

TEST(Session, PathSmoothedRTTLiveAndInsideTheRemovalHook) {
  Single t({}, 2);
  t.Run();
  for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
  EXPECT_FALSE(t.s->pathSmoothedRTT(t.ids[0]).has_value());  // no sample yet
  EXPECT_FALSE(t.s->pathSmoothedRTT(99).has_value());
  t.now += 80ms;
  t.Deliver({AckF({{0, 0}})}, 0);  // path 0's probe: a first sample of 80 ms
  ASSERT_EQ(t.s->pathSmoothedRTT(t.ids[0]), std::optional<base::Duration>(80ms));
  EXPECT_FALSE(t.s->pathSmoothedRTT(t.ids[1]).has_value());
  std::vector<std::optional<base::Duration>> seen;
  Hooks h;
  h.PathRemoved = [&](int id, const base::Error&) { seen.push_back(t.s->pathSmoothedRTT(id)); };
  t.s->SetHooks(h);
  t.s->removePath(t.ids[0], base::Error::New("read failed"), t.now);
  t.s->removePath(t.ids[1], base::Error::New("read failed"), t.now);
  EXPECT_EQ(seen, (std::vector<std::optional<base::Duration>>{80ms, std::nullopt}));
}

}  // namespace
}  // namespace mirvak::session
