// The stack's sender through a lossy hop: a receiver modelled on a kernel peer (an ACK per
// segment, SACK blocks most recent first, random loss of data segments and of ACKs, a
// delay of one millisecond each way) takes a bulk transfer. Every byte must arrive in
// order and the repair must come from fast recovery, not from waiting out time-outs.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "stack_harness.h"

namespace mirvak::tun::testing {
namespace {

struct LossCase {
  const char* name;
  double loss;
  bool sack;
  double minMbps;  // at 1 ms each way with a 4 MiB window, virtual time
  int maxTimerRuns;  // tail loss probes and time-outs together
};

class LossTest : public StackFixture, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossTest, BulkTransferArrivesWhole) {
  const LossCase& k = GetParam();
  handshake({1460, 7, k.sack, {}});
  TcpConn& c = *conns[0];
  const std::size_t total = 8 << 20;
  std::string sent = Pattern(total);
  std::size_t written = 0;
  std::string got;
  std::uint32_t rcvNxt = sseq;
  SeqRanges ooo;
  std::map<std::uint32_t, std::string> held;  // out-of-order data by sequence number
  std::uint32_t lastLeft = 0;
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(0, 1);
  struct InFlight {
    TimePoint at;
    Bytes packet;
  };
  std::multimap<TimePoint, Bytes> toPeer, toStack;
  const base::Duration oneWay = 1ms;
  const TimePoint start = now;
  std::uint64_t timerRuns = 0;
  while (got.size() < total && now - start < 120s) {
    while (written < total) {
      IoResult w = c.Write(base::AsBytes(std::string_view(sent).substr(written, 1 << 20)));
      if (w.status != Io::kOk) break;
      written += w.n;
    }
    for (Out& o : drain()) toPeer.emplace(now + oneWay, std::move(o.raw));
    // The next event: a packet arriving somewhere, or the stack's timer.
    TimePoint next = TimePoint::max();
    if (!toPeer.empty()) next = std::min(next, toPeer.begin()->first);
    if (!toStack.empty()) next = std::min(next, toStack.begin()->first);
    TimePoint d = stack->NextDeadline();
    if (d != TimePoint{}) next = std::min(next, d);
    ASSERT_NE(next, TimePoint::max());
    now = std::max(now, next);
    while (!toStack.empty() && toStack.begin()->first <= now) {
      stack->Input(toStack.begin()->second, now);
      toStack.erase(toStack.begin());
    }
    stack->Flush();
    if (d != TimePoint{} && d <= now) {
      stack->OnTimer(now);
      timerRuns++;
    }
    while (!toPeer.empty() && toPeer.begin()->first <= now) {
      Bytes p = std::move(toPeer.begin()->second);
      toPeer.erase(toPeer.begin());
      if (u(rng) < k.loss) continue;
      IpPacket ip;
      TcpSegment s;
      ASSERT_EQ(ParseIp(p, ip), Drop::kNone);
      ASSERT_EQ(ParseTcp(ip, s), Drop::kNone);
      if (!s.data.empty()) {
        std::uint32_t seq = s.seq;
        std::string data(s.data.begin(), s.data.end());
        if (SeqLe(seq + data.size(), rcvNxt)) {
          // a duplicate
        } else if (SeqLe(seq, rcvNxt)) {
          got += data.substr(rcvNxt - seq);
          rcvNxt = seq + std::uint32_t(data.size());
          while (!held.empty()) {
            auto it = held.begin();
            if (SeqGt(it->first, rcvNxt)) break;
            if (SeqGt(it->first + std::uint32_t(it->second.size()), rcvNxt)) {
              got += it->second.substr(rcvNxt - it->first);
              rcvNxt = it->first + std::uint32_t(it->second.size());
            }
            held.erase(it);
          }
          ooo.RemoveBelow(rcvNxt);
        } else {
          held[seq] = data;
          ooo.Add(seq, seq + std::uint32_t(data.size()));
          lastLeft = seq;
        }
      }
      TcpOpts o;
      if (k.sack && !ooo.empty()) {
        const SeqRanges::Range* first = ooo.Find(lastLeft);
        if (first) o.sack.push_back({first->left, first->right});
        for (std::size_t i = ooo.size(); i-- > 0 && o.sack.size() < 3;) {
          if (&ooo[i] != first) o.sack.push_back({ooo[i].left, ooo[i].right});
        }
      }
      if (u(rng) < k.loss) continue;  // the ACK is lost
      toStack.emplace(now + oneWay, MakeTcp(client, cport, server, sport, cseq, rcvNxt, kAck,
                                            32768, "", o));
    }
  }
  ASSERT_EQ(got.size(), total);
  EXPECT_TRUE(got == sent);
  const double secs = std::chrono::duration<double>(now - start).count();
  const double mbps = total * 8 / secs / 1e6;
  RecordProperty("mbps", std::to_string(mbps));
  EXPECT_GE(mbps, k.minMbps) << "retransmits " << c.retransmits();
  // Waits on a timer that sent something: probes and time-outs (a timer run that found its
  // deadline met by an ACK at the same instant sends nothing and is not one).
  const std::uint64_t timerSends = stack->counters().tailProbes + stack->counters().rtoTimeouts;
  EXPECT_LE(timerSends, std::uint64_t(k.maxTimerRuns)) << timerRuns << " timer runs";
}

INSTANTIATE_TEST_SUITE_P(
    Loss, LossTest,
    // Reno's rate is about 1.22 / sqrt(loss) segments per round trip: 1%: 70 Mbit/s,
    // 5%: 32 Mbit/s at 2 ms.
    ::testing::Values(LossCase{"none", 0, true, 2000, 0},
                      LossCase{"one percent sack", 0.01, true, 40, 4},
                      LossCase{"five percent sack", 0.05, true, 15, 20},
                      LossCase{"one percent newreno", 0.01, false, 40, 8}),
    [](const auto& p) {
      std::string n = p.param.name;
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace mirvak::tun::testing
