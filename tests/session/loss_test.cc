// Acknowledgement processing and loss detection on the sender's records: per-path sequence
// thresholds, the time threshold, cumulative acknowledgements on stream paths, and what lost
// packets give back (stream data, OPEN, RESET and WINDOW frames).

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace mirvak::session {
namespace {

// Sends n single-PING packets on path 0 (one per round) and returns their packet numbers.
std::vector<std::uint64_t> SendPings(Single& t, int n) {
  std::vector<std::uint64_t> pns;
  path& p = SessionPeer::pathAt(*t.s, 0);
  for (int i = 0; i < n; i++) {
    p.probes = 1;
    auto pkts = t.Run();
    EXPECT_EQ(pkts.size(), 1u);
    pns.push_back(pkts.back().pn);
    t.now += 1ms;
  }
  return pns;
}

TEST(Loss, SequenceAndTimeThresholds) {
  Single t;
  path& p = SessionPeer::pathAt(*t.s, 0);
  // Eleven eliciting packets with sequence numbers 0..10 (the path's first probe is seq 0).
  auto pns = SendPings(t, 11);
  ASSERT_EQ(p.sent.size(), 11u);
  ASSERT_EQ(p.sent.back()->seq, 10u);
  // Acknowledge only seq 10, 100 ms later: seq 0..7 are at least 3 behind and lost at once;
  // 8 and 9 wait for the time threshold.
  t.now += 100ms;
  t.Deliver({AckF({{pns[10], pns[10]}})});
  EXPECT_EQ(t.s->Stats(t.now).PacketsLost, 8u);
  EXPECT_EQ(p.largestAckedSeq, 10u);
  // seq 8 and 9 wait in front of the acknowledged seq 10.
  ASSERT_EQ(p.sent.size(), 3u);
  EXPECT_EQ(p.sent[0]->seq, 8u);
  EXPECT_FALSE(p.sent[1]->done);
  EXPECT_TRUE(p.sent[2]->done);
  // The loss delay is 9/8 of max(latest, smoothed).
  const base::Duration delay = 9 * std::max(p.rtt.latest, p.rtt.smoothed) / 8;
  EXPECT_EQ(p.lossTime, p.sent[0]->sent + delay);
  t.now = p.lossTime - 1ns;
  SessionPeer::detectLost(*t.s, p, t.now);
  EXPECT_EQ(t.s->Stats(t.now).PacketsLost, 8u);
  t.now = p.sent[0]->sent + delay;
  SessionPeer::detectLost(*t.s, p, t.now);
  EXPECT_EQ(t.s->Stats(t.now).PacketsLost, 9u);
  // The sender re-runs detection at lossTime on its own.
  t.now = p.lossTime;
  t.s->onTimer(t.now);
  EXPECT_EQ(t.s->Stats(t.now).PacketsLost, 10u);
  EXPECT_EQ(p.inFlight, 0);
}

TEST(Loss, LossDelayHasAOneMillisecondFloor) {
  Single t;
  path& p = SessionPeer::pathAt(*t.s, 0);
  auto pns = SendPings(t, 3);
  p.rtt.latest = 500us;
  p.rtt.smoothed = 500us;
  p.anyAcked = true;
  p.largestAckedSeq = 2;
  p.sent.back()->done = true;
  // seq 1 was sent 1 ms before now: exactly the floor, so it is lost; seq 0 too.
  t.now = p.sent[1]->sent + 1ms;
  SessionPeer::detectLost(*t.s, p, t.now);
  EXPECT_EQ(t.s->Stats(t.now).PacketsLost, 2u);
}

TEST(Loss, StreamPathAcknowledgementsAreCumulativeAndNeverLose) {
  Single t({}, 1, /*reliable=*/true);
  path& p = SessionPeer::pathAt(*t.s, 0);
  auto pns = SendPings(t, 6);
  t.Deliver({AckF({{pns[5], pns[5]}})});
  EXPECT_EQ(t.s->Stats(t.now).PacketsLost, 0u);
  EXPECT_EQ(p.inFlight, 0);
  EXPECT_TRUE(p.sent.empty());
}

TEST(Loss, AckTakesRttSampleFromTheLargestWithItsDelay) {
  Single t;
  path& p = SessionPeer::pathAt(*t.s, 0);
  auto pns = SendPings(t, 1);
  t.now += 99ms;  // sent 100 ms ago
  t.Deliver({AckF({{pns[0], pns[0]}}, 10000)});
  EXPECT_TRUE(p.rtt.hasSample);
  EXPECT_EQ(p.rtt.latest, 100ms);
  EXPECT_EQ(p.rtt.smoothed, 100ms);
  EXPECT_EQ(p.ptoCount, 0);
  EXPECT_EQ(p.lastAcked, t.now);
}

TEST(Loss, LostFramesComeBackOnlyWhileTheyMatter) {
  Single t;
  t.Run();
  auto gone = *t.s->OpenStream("a:1");
  auto live = *t.s->OpenStream("b:1");
  t.s->queueWindow(live->ID(), 200);
  gone->Reset(5);
  auto& control = SessionPeer::control(*t.s);
  auto& windows = SessionPeer::windowUpd(*t.s);
  control.clear();
  // A packet that carried an OPEN for the reset stream, an OPEN for the live one, a RESET
  // and a WINDOW to offset 100 (while 200 is already pending).
  sentPacket sp;
  sp.control.push_back(OpenF(gone->ID(), "a:1"));
  sp.control.push_back(OpenF(live->ID(), "b:1"));
  sp.control.push_back(ResetF(gone->ID(), 5));
  sp.control.push_back(WindowF(live->ID(), 100));
  SessionPeer::requeueFrames(*t.s, sp);
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0].Type, wire::kTypeOpen);
  EXPECT_EQ(control[0].StreamID, live->ID());
  EXPECT_EQ(control[1].Type, wire::kTypeReset);
  EXPECT_EQ(windows.at(live->ID()), 200u);
  // Without a newer one pending, the lost WINDOW comes back as it was.
  windows.clear();
  sentPacket sp2;
  sp2.control.push_back(WindowF(live->ID(), 100));
  SessionPeer::requeueFrames(*t.s, sp2);
  EXPECT_EQ(windows.at(live->ID()), 100u);
}

TEST(Loss, LostStreamDataIsResentFromTheSendBuffer) {
  Single t;
  t.Run();
  t.now += 100ms;  // a round trip of 100 ms, so no probe time-out comes into the test
  t.Deliver({AckF({{0, 0}})});
  auto st = *t.s->OpenStream("a:1");
  std::string data(5000, 0);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(*st->Write(base::AsBytes(data)), data.size());
  auto first = t.RunPaced(50ms);
  ASSERT_GE(first.size(), 4u);
  // Acknowledge only the last packet: the others are lost, by the sequence rule or once the
  // time threshold has passed, and their bytes go out again.
  std::uint64_t hi = first.back().pn;
  t.Deliver({AckF({{hi, hi}})});
  auto again = t.RunPaced(100ms);  // past the loss timer, before a probe time-out
  EXPECT_EQ(t.s->Stats(t.now).PacketsLost, first.size() - 1);
  std::string resent(data.size(), '?');
  std::uint64_t resentBytes = 0;
  for (auto& d : again) {
    for (auto& f : d.frames) {
      if (f.Type != wire::kTypeStream) continue;
      std::copy(f.Data.begin(), f.Data.end(), resent.begin() + static_cast<std::ptrdiff_t>(f.Offset));
      resentBytes += f.Data.size();
    }
  }
  for (auto& f : first.back().frames) {
    if (f.Type == wire::kTypeStream) {
      std::copy(f.Data.begin(), f.Data.end(), resent.begin() + static_cast<std::ptrdiff_t>(f.Offset));
      resentBytes += f.Data.size();
    }
  }
  EXPECT_EQ(resent, data);
  EXPECT_EQ(resentBytes, data.size());  // each lost byte once, nothing acknowledged again
}

TEST(Loss, RemovedPathHandsItsInFlightDataToTheOthers) {
  Single t({}, 2);
  t.Run();
  for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
  t.Deliver({AckF({{0, SessionPeer::sendPN(*t.s) - 1}})});
  auto st = *t.s->OpenStream("a:1");
  const std::string data(2000, 'm');
  ASSERT_EQ(*st->Write(base::AsBytes(data)), data.size());
  t.now += 1ms;
  t.s->onTimer(t.now);
  path& a = SessionPeer::pathAt(*t.s, 0);
  ASSERT_GT(a.inFlight, 0);
  const int aid = a.id;
  DrainDecoded(*t.s, t.ids[1], *t.keys.server);
  t.s->removePath(aid, base::Error::New("read failed"), t.now);
  EXPECT_EQ(t.s->NumPaths(), 1);
  EXPECT_EQ(t.s->Stats(t.now).PacketsLost, 0u);  // handed back, not lost
  std::uint64_t bytes = 0;
  for (auto& d : t.RunPaced(50ms, 1)) {
    for (auto& f : d.frames) {
      if (f.Type == wire::kTypeStream) bytes += f.Data.size();
    }
  }
  EXPECT_GE(bytes, data.size());
}

}  // namespace
}  // namespace mirvak::session
