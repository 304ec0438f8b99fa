// The stack's TCP against crafted segments at explicit times: the exact segments that come
// out for the handshake, data in and out of order, SACK, loss repair, zero windows,
// closes in both orders, resets and the SYN limit.

#include <gtest/gtest.h>

#include "stack_harness.h"

namespace mirvak::tun {
// The capacity of a connection's rings, which the public interface does not show.
class TcpConnPeer {
 public:
  static std::size_t sendCap(const TcpConn& c) { return c.sndBuf_.capacity(); }
  static std::size_t recvCap(const TcpConn& c) { return c.rcvBuf_.capacity(); }
};
}  // namespace mirvak::tun

namespace mirvak::tun::testing {
namespace {

using TcpTest = StackFixture;

// Options of a SYN-ACK, decoded again from the raw bytes.
struct SynAckOpts {
  int mss = -1;
  int wscale = -1;
  bool sack = false;
};

struct HandshakeCase {
  const char* name;
  bool v6;
  TcpOpts syn;
  SynAckOpts want;
};

TEST_F(TcpTest, HandshakeWithEachOptionSet) {
  const HandshakeCase cases[] = {
      {"no options", false, {}, {1460, -1, false}},
      {"mss only", false, {1400, -1, false, {}}, {1460, -1, false}},
      {"mss and window scale", false, {1460, 7, false, {}}, {1460, 7, false}},
      {"mss, window scale and sack", false, {1460, 7, true, {}}, {1460, 7, true}},
      {"sack without window scale", false, {1460, -1, true, {}}, {1460, -1, true}},
      {"ipv6 with every option", true, {1440, 8, true, {}}, {1440, 7, true}},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset(StackConfig{});
    useIPv6(c.v6);
    cseq = 1000;
    in(seg(kSyn, "", 64240, c.syn));
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0]->tuple().dst.port, 443);
    EXPECT_EQ(conns[0]->tuple().src.addr, client);
    EXPECT_EQ(conns[0]->state(), TcpState::kSynReceived);
    Out sa = one();
    EXPECT_EQ(sa.ip.src, server);
    EXPECT_EQ(sa.ip.dst, client);
    EXPECT_EQ(sa.tcp.flags, kSyn | kAck);
    EXPECT_EQ(sa.tcp.ack, 1001u);
    EXPECT_EQ(sa.tcp.mss, c.want.mss);
    EXPECT_EQ(sa.tcp.wscale, c.want.wscale);
    EXPECT_EQ(sa.tcp.sackPermitted, c.want.sack);
    EXPECT_EQ(stack->pendingSyn(), 1u);
    cseq = 1001;
    sseq = sa.tcp.seq + 1;
    in(seg(kAck, "", 64240));
    EXPECT_EQ(conns[0]->state(), TcpState::kEstablished);
    EXPECT_EQ(stack->pendingSyn(), 0u);
    const std::size_t allowed = c.syn.wscale >= 0 ? std::size_t(64240) << c.syn.wscale : 64240;
    std::string big = Pattern(300000);
    ASSERT_EQ(conns[0]->Write(base::AsBytes(big)).status, Io::kOk);
    std::size_t sent = 0;
    std::size_t segMax = 0;
    for (const Out& o : drain()) {
      sent += o.tcp.data.size();
      segMax = std::max(segMax, o.tcp.data.size());
    }
    const std::size_t mss = std::min<std::size_t>(c.syn.mss > 0 ? c.syn.mss : 536,
                                                   c.v6 ? 1440 : 1460);
    EXPECT_EQ(segMax, std::min(mss, allowed));
    EXPECT_EQ(sent, std::min(allowed, 10 * mss));  // window or initial cwnd of 10 segments
  }
}

TEST_F(TcpTest, PeerWindowIsScaledAfterTheSyn) {
  handshake({1460, 7, true, {}});
  // 100 << 7 = 12800 bytes: eight full segments; the 1120 left would be a silly window.
  in(seg(kAck, "", 100));
  conns[0]->Write(base::AsBytes(Pattern(100000)));
  std::size_t sent = 0;
  for (const Out& o : drain()) sent += o.tcp.data.size();
  EXPECT_EQ(sent, 8u * 1460);
}

TEST_F(TcpTest, InitialSequenceNumbersDifferPerTupleAndTime) {
  in(seg(kSyn, "", 65535, {1460, 7, true, {}}));
  const std::uint32_t a = one().tcp.seq;
  cport++;
  in(seg(kSyn, "", 65535, {1460, 7, true, {}}));
  const std::uint32_t b = one().tcp.seq;
  EXPECT_NE(a, b);
  // Same tuple again later (after the first is gone): the clock part moved it forward.
  conns[0]->Reset();
  drain();
  now += 1s;
  cport--;
  in(seg(kSyn, "", 65535, {1460, 7, true, {}}));
  const std::uint32_t c = one().tcp.seq;
  EXPECT_EQ(c - a, 250000u);  // 4-microsecond ticks
}

TEST_F(TcpTest, RetransmittedSynGetsTheSameSynAckAndSynAckIsRetransmitted) {
  in(seg(kSyn, "", 65535, {1460, 7, true, {}}));
  Out first = one();
  in(seg(kSyn, "", 65535, {1460, 7, true, {}}));
  Out again = one();
  EXPECT_EQ(again.tcp.seq, first.tcp.seq);
  EXPECT_EQ(again.tcp.flags, kSyn | kAck);
  advance(1s);  // initial RTO
  Out rtx = one();
  EXPECT_EQ(rtx.tcp.seq, first.tcp.seq);
  EXPECT_TRUE(drain().empty());
  advance(1999ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);  // backed off to 2 s
  EXPECT_EQ(one().tcp.flags, kSyn | kAck);
}

TEST_F(TcpTest, InOrderDataAndDelayedAck) {
  handshake();
  TcpConn& c = *conns[0];
  in(seg(kAck | kPsh, "hello"));
  cseq += 5;
  EXPECT_TRUE(drain().empty());  // delayed
  EXPECT_GE(rec.readable, 1);
  advance(39ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);
  Out ack = one();
  EXPECT_EQ(ack.tcp.ack, cseq);
  EXPECT_EQ(ack.tcp.flags, kAck);
  // Past the SYN-ACK's unscaled 65535 the window opens to the 256 KiB buffer.
  EXPECT_EQ(ack.tcp.window, (262144 - 5) >> 7);
  EXPECT_EQ(readAll(c), "hello");
  EXPECT_TRUE(drain().empty());  // no update needed: the window is wide open
  // Two full segments: acknowledged at once.
  std::string a = Pattern(1460), b = Pattern(1460, 1460);
  in(seg(kAck, a));
  cseq += 1460;
  in(seg(kAck, b));
  cseq += 1460;
  ack = one();
  EXPECT_EQ(ack.tcp.ack, cseq);
  EXPECT_EQ(readAll(c), a + b);
}

TEST_F(TcpTest, ReorderingIsSackedAndReassembled) {
  handshake();
  TcpConn& c = *conns[0];
  const std::string d = Pattern(4 * 1000);
  const std::uint32_t base = cseq;
  // Segments 1 and 3 arrive before 0 and 2.
  in(segAt(base + 1000, kAck, d.substr(1000, 1000)));
  Out a1 = one();
  EXPECT_EQ(a1.tcp.ack, base);
  ASSERT_EQ(a1.tcp.sackCount, 1);
  EXPECT_EQ(a1.tcp.sack[0].left, base + 1000);
  EXPECT_EQ(a1.tcp.sack[0].right, base + 2000);
  in(segAt(base + 3000, kAck, d.substr(3000, 1000)));
  Out a2 = one();
  ASSERT_EQ(a2.tcp.sackCount, 2);
  EXPECT_EQ(a2.tcp.sack[0].left, base + 3000);  // the latest block first
  EXPECT_EQ(a2.tcp.sack[1].left, base + 1000);
  EXPECT_EQ(readAll(c), "");
  in(segAt(base, kAck, d.substr(0, 1000)));
  Out a3 = one();  // a filled hole is acknowledged at once
  EXPECT_EQ(a3.tcp.ack, base + 2000);
  ASSERT_EQ(a3.tcp.sackCount, 1);
  EXPECT_EQ(a3.tcp.sack[0].left, base + 3000);
  in(segAt(base + 2000, kAck, d.substr(2000, 1000)));
  Out a4 = one();
  EXPECT_EQ(a4.tcp.ack, base + 4000);
  EXPECT_EQ(a4.tcp.sackCount, 0);
  EXPECT_EQ(readAll(c), d);
  // An overlapping retransmission changes nothing but draws an ACK.
  in(segAt(base + 500, kAck, d.substr(500, 1000)));
  EXPECT_EQ(one().tcp.ack, base + 4000);
  EXPECT_EQ(readAll(c), "");
}

// The stack sends 10 segments; the peer lost the second.
TEST_F(TcpTest, HoleFilledByFastRetransmitWithSack) {
  handshake();
  TcpConn& c = *conns[0];
  const std::string d = Pattern(10 * 1460);
  ASSERT_EQ(c.Write(base::AsBytes(d)).n, d.size());
  auto segs = drain();
  ASSERT_EQ(segs.size(), 10u);
  const std::uint32_t s0 = segs[0].tcp.seq;
  EXPECT_EQ(segs[9].data(), d.substr(9 * 1460));
  // ACK of segment 0, then duplicates SACKing 2.., 2..3, 2..4.
  in(MakeTcp(client, cport, server, sport, cseq, s0 + 1460, kAck, 65535, ""));
  EXPECT_TRUE(drain().empty());
  for (int k = 3; k <= 5; k++) {
    TcpOpts o;
    o.sack = {{s0 + 2 * 1460, s0 + std::uint32_t(k) * 1460}};
    in(MakeTcp(client, cport, server, sport, cseq, s0 + 1460, kAck, 65535, "", o));
  }
  auto rtx = drain();
  ASSERT_GE(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].tcp.seq, s0 + 1460);  // the hole, and only the hole first
  EXPECT_EQ(rtx[0].data(), d.substr(1460, 1460));
  for (size_t i = 1; i < rtx.size(); i++) EXPECT_NE(rtx[i].tcp.seq, s0 + 2 * 1460);
  EXPECT_EQ(c.retransmits(), 1u);
  // The hole repaired: everything acknowledged, recovery ends, nothing more goes again.
  in(MakeTcp(client, cport, server, sport, cseq, s0 + 10 * 1460, kAck, 65535, ""));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(c.retransmits(), 1u);
  EXPECT_EQ(stack->NextDeadline() - now, std::chrono::hours(2));  // only keep-alive left
}

TEST_F(TcpTest, NewRenoFastRetransmitWithoutSack) {
  handshake({1460, 7, false, {}});
  TcpConn& c = *conns[0];
  const std::string d = Pattern(10 * 1460);
  c.Write(base::AsBytes(d));
  auto segs = drain();
  const std::uint32_t s0 = segs[0].tcp.seq;
  for (int k = 0; k < 2; k++) {
    in(MakeTcp(client, cport, server, sport, cseq, s0, kAck, 65535, ""));
    EXPECT_TRUE(drain().empty());
  }
  in(MakeTcp(client, cport, server, sport, cseq, s0, kAck, 65535, ""));
  auto rtx = drain();
  ASSERT_GE(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].tcp.seq, s0);
  EXPECT_EQ(rtx[0].data(), d.substr(0, 1460));
  // A partial ACK (up to segment 4, 5 lost too) retransmits segment 5 at once.
  in(MakeTcp(client, cport, server, sport, cseq, s0 + 4 * 1460, kAck, 65535, ""));
  auto rtx2 = drain();
  ASSERT_GE(rtx2.size(), 1u);
  EXPECT_EQ(rtx2[0].tcp.seq, s0 + 4 * 1460);
  EXPECT_EQ(rtx2[0].data(), d.substr(4 * 1460, 1460));
}

TEST_F(TcpTest, RetransmissionTimeoutBacksOffAndResetsAfterLimit) {
  StackConfig cfg;
  cfg.maxRetransmits = 3;
  reset(cfg);
  handshake();
  TcpConn& c = *conns[0];
  c.Write(base::AsBytes(std::string("ping")));
  Out first = one();
  // Tail loss probes first: 2 ms (twice the handshake's round trip, floored) plus a
  // delayed ACK's 40 ms, since one segment is out; the second and third after twice the
  // previous wait.
  advance(41ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);
  Out probe = one();
  EXPECT_EQ(probe.tcp.seq, first.tcp.seq);
  EXPECT_EQ(probe.data(), "ping");
  advance(83ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);
  EXPECT_EQ(one().data(), "ping");
  advance(167ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);
  EXPECT_EQ(one().data(), "ping");
  EXPECT_EQ(stack->counters().tailProbes, 3u);
  EXPECT_EQ(stack->counters().rtoTimeouts, 0u);
  // Then the retransmission timer (200 ms after the last probe, the floor) and its
  // back-off: 400, 800 ms.
  advance(199ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);
  EXPECT_EQ(one().data(), "ping");
  advance(399ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);
  EXPECT_EQ(one().data(), "ping");
  advance(800ms);
  EXPECT_EQ(one().data(), "ping");
  advance(1600ms);
  Out rst = one();
  EXPECT_EQ(rst.tcp.flags, kRst);
  EXPECT_EQ(rst.tcp.seq, first.tcp.seq + 4);
  EXPECT_EQ(c.Read({}).status, Io::kReset);
  EXPECT_EQ(c.Write(base::AsBytes(std::string("x"))).status, Io::kReset);
  EXPECT_EQ(stack->tcpConnections(), 0u);
  c.Close();
}

TEST_F(TcpTest, TailLossProbeDrawsSackAndFastRecovery) {
  handshake();
  TcpConn& c = *conns[0];
  const std::string d = Pattern(4 * 1460);
  c.Write(base::AsBytes(d));
  auto segs = drain();
  ASSERT_EQ(segs.size(), 4u);
  const std::uint32_t s0 = segs[0].tcp.seq;
  // The first two arrive; the last two are lost. The probe resends the last segment.
  in(MakeTcp(client, cport, server, sport, cseq, s0 + 2920, kAck, 65535, ""));
  advance(10ms);
  Out probe = one();
  EXPECT_EQ(probe.tcp.seq, s0 + 3 * 1460);
  // Its SACK shows the hole: fast recovery fills it without the retransmission timer.
  TcpOpts o;
  o.sack = {{s0 + 3 * 1460, s0 + 4 * 1460}};
  in(MakeTcp(client, cport, server, sport, cseq, s0 + 2920, kAck, 65535, "", o));
  Out rtx = one();
  EXPECT_EQ(rtx.tcp.seq, s0 + 2920);
  EXPECT_EQ(rtx.data(), d.substr(2920, 1460));
}

// A tail lost, the probe's SACK begins the recovery, and the retransmissions of that round
// are lost as well: the next probe timeout (not the 200 ms retransmission timer) starts a new
// round over the holes, and the window is not collapsed to one segment.
TEST_F(TcpTest, LostRetransmissionsAfterAProbeAreResentWithoutTheTimer) {
  handshake();
  TcpConn& c = *conns[0];
  const std::string d = Pattern(10 * 1460);
  c.Write(base::AsBytes(d));
  auto segs = drain();
  ASSERT_EQ(segs.size(), 10u);
  const std::uint32_t s0 = segs[0].tcp.seq;
  auto at = [&](int k) { return s0 + std::uint32_t(k) * 1460; };
  // Segments 0..4 arrive, 5..9 are lost; the probe resends segment 9 and is SACKed.
  in(MakeTcp(client, cport, server, sport, cseq, at(5), kAck, 65535, ""));
  EXPECT_TRUE(drain().empty());
  advance(10ms);
  Out probe = one();
  EXPECT_EQ(probe.tcp.seq, at(9));
  TcpOpts o;
  o.sack = {{at(9), at(10)}};
  in(MakeTcp(client, cport, server, sport, cseq, at(5), kAck, 65535, "", o));
  // Recovery: half the flight as the window, the holes from the first one.
  auto round1 = drain();
  ASSERT_EQ(round1.size(), 3u);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(round1[k].tcp.seq, at(5 + k));
    EXPECT_EQ(round1[k].data(), d.substr((5 + k) * 1460, 1460));
  }
  // All three lost, and nothing else is heard: a probe timeout (2 ms) later they go again,
  // after the probe (the last segment, which draws the peer's ACK at once).
  advance(1ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);
  auto round2 = drain();
  ASSERT_EQ(round2.size(), 4u);
  EXPECT_EQ(round2[0].tcp.seq, at(9));
  EXPECT_EQ(round2[0].data(), d.substr(9 * 1460));
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(round2[1 + k].tcp.seq, at(5 + k));
    EXPECT_EQ(round2[1 + k].data(), d.substr((5 + k) * 1460, 1460));
  }
  // They arrive: the ACKs take the rest of the holes, then everything is acknowledged.
  o.sack = {{at(9), at(10)}};
  in(MakeTcp(client, cport, server, sport, cseq, at(8), kAck, 65535, "", o));
  Out last = one();
  EXPECT_EQ(last.tcp.seq, at(8));
  EXPECT_EQ(last.data(), d.substr(8 * 1460, 1460));
  in(MakeTcp(client, cport, server, sport, cseq, at(10), kAck, 65535, ""));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(stack->counters().rtoTimeouts, 0u);
  EXPECT_EQ(stack->counters().fastRecoveries, 1u);
  EXPECT_EQ(c.cwnd(), 5u * 1460 / 2);  // halved once, not reset to one segment
  EXPECT_GT(stack->NextDeadline() - now, std::chrono::hours(1));  // only keep-alive left
}

// Every ACK for a flight lost while more data waits: the probe is the last segment again,
// not a new one (a receiver holding a delayed ACK answers a duplicate at once, a new
// in-order segment only with that delayed ACK), and the answer lets the rest go.
TEST_F(TcpTest, ProbeResendsTheLastSegmentWhileNewDataWaits) {
  handshake();
  TcpConn& c = *conns[0];
  const std::string d = Pattern(20 * 1460);
  c.Write(base::AsBytes(d));
  auto segs = drain();
  ASSERT_EQ(segs.size(), 10u);  // the initial window
  const std::uint32_t s0 = segs[0].tcp.seq;
  advance(1ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);
  Out probe = one();
  EXPECT_EQ(probe.tcp.seq, s0 + 9 * 1460);
  EXPECT_EQ(probe.data(), d.substr(9 * 1460, 1460));
  // The peer had it all: its duplicate ACK acknowledges the flight, and the rest follows
  // without a time-out or a recovery.
  in(MakeTcp(client, cport, server, sport, cseq, s0 + 10 * 1460, kAck, 65535, ""));
  std::string rest;
  for (const Out& o : drain()) rest += o.data();
  EXPECT_EQ(rest, d.substr(10 * 1460));
  EXPECT_EQ(stack->counters().rtoTimeouts, 0u);
  EXPECT_EQ(stack->counters().fastRecoveries, 0u);
}

// The probe waits for a delayed ACK only when one segment is out: the flight counted when
// the timer is armed includes the segment being sent.
TEST_F(TcpTest, ProbeTimeoutAllowsForADelayedAckOnlyForOneSegment) {
  struct Case {
    std::size_t bytes;
    base::Duration pto;
  };
  // 2 ms (the floor over the handshake's instant round trip), plus 40 ms for one segment.
  const Case cases[] = {{100, 42ms}, {1460, 42ms}, {2 * 1460, 2ms}, {5 * 1460, 2ms}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes);
    reset(StackConfig{});  // a connection of its own: no round-trip sample from the others
    handshake();
    TcpConn& c = *conns[0];
    const std::string d = Pattern(k.bytes);
    c.Write(base::AsBytes(d));
    auto segs = drain();
    ASSERT_FALSE(segs.empty());
    const std::uint32_t s0 = segs[0].tcp.seq;
    advance(k.pto - 1ms);
    EXPECT_TRUE(drain().empty());
    advance(1ms);
    Out probe = one();
    EXPECT_EQ(probe.tcp.seq + probe.tcp.data.size(), s0 + k.bytes);  // the last segment
    EXPECT_EQ(probe.data(), d.substr(d.size() - probe.tcp.data.size()));
    in(MakeTcp(client, cport, server, sport, cseq, s0 + std::uint32_t(k.bytes), kAck, 65535, ""));
    EXPECT_TRUE(drain().empty());
  }
}

TEST_F(TcpTest, RttSamplesSetTheTimeout) {
  handshake();
  TcpConn& c = *conns[0];
  for (int i = 0; i < 8; i++) {
    c.Write(base::AsBytes(std::string("x")));
    Out o = one();
    now += 100ms;
    in(MakeTcp(client, cport, server, sport, cseq, o.tcp.seq + 1, kAck, 65535, ""));
  }
  EXPECT_GT(c.srtt(), 60ms);  // from the handshake's 0 toward 100 ms, by 1/8 per sample
  EXPECT_LE(c.srtt(), 100ms);
}

TEST_F(TcpTest, ZeroWindowIsProbedWithBackoffUntilItOpens) {
  handshake({1460, 0, true, {}});
  TcpConn& c = *conns[0];
  // The peer closes its window.
  in(seg(kAck, "", 0));
  const std::string d = Pattern(5000);
  c.Write(base::AsBytes(d));
  EXPECT_TRUE(drain().empty());
  advance(200ms);
  Out p1 = one();
  EXPECT_EQ(p1.tcp.data.size(), 1u);  // a one-byte probe
  EXPECT_EQ(p1.data(), d.substr(0, 1));
  const std::uint32_t s0 = p1.tcp.seq;
  // Still zero: the probe byte was not taken.
  in(MakeTcp(client, cport, server, sport, cseq, s0, kAck, 0, ""));
  EXPECT_TRUE(drain().empty());
  advance(399ms);
  EXPECT_TRUE(drain().empty());
  advance(1ms);
  Out p2 = one();
  EXPECT_EQ(p2.tcp.seq, s0);
  EXPECT_EQ(p2.tcp.data.size(), 1u);
  in(MakeTcp(client, cport, server, sport, cseq, s0, kAck, 0, ""));
  EXPECT_TRUE(drain().empty());
  advance(800ms);
  EXPECT_EQ(one().tcp.seq, s0);
  // The window opens (the last probe was taken): the rest flows.
  in(MakeTcp(client, cport, server, sport, cseq, s0 + 1, kAck, 65535, ""));
  std::string got = d.substr(0, 1);
  for (const Out& o : drain()) got += o.data();
  EXPECT_EQ(got, d);
  EXPECT_EQ(c.retransmits(), 2u);
}

TEST_F(TcpTest, ReceiveWindowClosesAndReopensWithUpdate) {
  StackConfig cfg;
  cfg.bufDefault = 8192;
  reset(cfg);
  handshake({1000, 0, true, {}});
  TcpConn& c = *conns[0];
  // Fill the 8 KiB window without reading.
  for (int i = 0; i < 8; i++) {
    in(seg(kAck, Pattern(1024, std::size_t(i) * 1024)));
    cseq += 1024;
  }
  auto acks = drain();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().tcp.window, 0);
  // A byte beyond the window is not taken; the ACK still says zero.
  in(seg(kAck, "z"));
  Out refused = one();
  EXPECT_EQ(refused.tcp.ack, cseq);
  EXPECT_EQ(refused.tcp.window, 0);
  // Reading reopens the window with an update.
  EXPECT_EQ(readAll(c), Pattern(8192));
  Out update = one();
  EXPECT_EQ(update.tcp.ack, cseq);
  EXPECT_EQ(update.tcp.window, 8192 >> 7);
}

TEST_F(TcpTest, PeerClosesFirstThenWeFinish) {
  handshake();
  TcpConn& c = *conns[0];
  in(seg(kAck | kFin, "request"));
  cseq += 8;
  Out ack = one();
  EXPECT_EQ(ack.tcp.ack, cseq);
  EXPECT_EQ(readAll(c), "request");
  EXPECT_EQ(c.Read({}).status, Io::kEof);
  EXPECT_EQ(c.state(), TcpState::kCloseWait);
  // The reply still flows after the peer's half-close.
  c.Write(base::AsBytes(std::string("reply")));
  Out r = one();
  EXPECT_EQ(r.data(), "reply");
  c.CloseWrite();
  Out fin = one();
  EXPECT_EQ(fin.tcp.flags, kAck | kFin);
  EXPECT_EQ(fin.tcp.seq, r.tcp.seq + 5);
  EXPECT_EQ(c.state(), TcpState::kLastAck);
  in(MakeTcp(client, cport, server, sport, cseq, r.tcp.seq + 6, kAck, 65535, ""));
  EXPECT_EQ(c.state(), TcpState::kClosed);
  EXPECT_EQ(stack->tcpConnections(), 0u);
  EXPECT_TRUE(drain().empty());
  c.Close();
}

TEST_F(TcpTest, WeCloseFirstThenPeerAndTimeWait) {
  handshake();
  TcpConn& c = *conns[0];
  // Bytes and the FIN written before the stack runs leave in one segment.
  struct WriteAndClose : TcpEvents {
    void OnReadable(TcpConn& k) override {
      std::uint8_t b[16];
      while (k.Read(b).status == Io::kOk) {
      }
      k.Write(base::AsBytes(std::string("bye")));
      k.CloseWrite();
    }
    void OnWritable(TcpConn&) override {}
  } h;
  c.SetEvents(&h);
  in(seg(kAck | kPsh, "go"));
  cseq += 2;
  EXPECT_EQ(c.Write(base::AsBytes(std::string("x"))).status, Io::kClosed);
  Out f = one();
  EXPECT_EQ(f.data(), "bye");
  EXPECT_EQ(f.tcp.flags & kFin, kFin);
  c.SetEvents(&rec);
  in(MakeTcp(client, cport, server, sport, cseq, f.tcp.seq + 4, kAck, 65535, ""));
  EXPECT_EQ(c.state(), TcpState::kFinWait2);
  // The peer keeps sending after our FIN, then closes.
  in(MakeTcp(client, cport, server, sport, cseq, f.tcp.seq + 4, kAck | kFin, 65535, "late"));
  cseq += 5;
  EXPECT_EQ(one().tcp.ack, cseq);
  EXPECT_EQ(readAll(c), "late");
  EXPECT_EQ(c.state(), TcpState::kTimeWait);
  // A retransmitted FIN in TIME-WAIT is acknowledged again.
  in(MakeTcp(client, cport, server, sport, cseq - 1, f.tcp.seq + 4, kAck | kFin, 65535, ""));
  EXPECT_EQ(one().tcp.ack, cseq);
  advance(2s);
  EXPECT_EQ(c.state(), TcpState::kClosed);
  EXPECT_EQ(stack->tcpConnections(), 0u);
  c.Close();
  EXPECT_EQ(stack->NextDeadline(), TimePoint{});
}

TEST_F(TcpTest, OutOfOrderFinWaitsForTheHole) {
  handshake();
  TcpConn& c = *conns[0];
  in(segAt(cseq + 3, kAck | kFin, "def"));
  EXPECT_EQ(one().tcp.ack, cseq);
  in(segAt(cseq, kAck, "abc"));
  Out a = one();
  EXPECT_EQ(a.tcp.ack, cseq + 7);  // data and the FIN
  EXPECT_EQ(readAll(c), "abcdef");
  EXPECT_EQ(c.Read({}).status, Io::kEof);
}

struct RstCase {
  const char* name;
  std::int32_t offset;  // from RCV.NXT
  bool resets;
  bool challenge;
};

TEST_F(TcpTest, ResetsAreCheckedAgainstTheWindow) {
  const RstCase cases[] = {
      {"exactly at rcv.nxt", 0, true, false},
      {"inside the window", 1000, false, true},
      {"outside the window", 1 << 30, false, false},
      {"below rcv.nxt", -10, false, false},
  };
  for (const RstCase& k : cases) {
    SCOPED_TRACE(k.name);
    reset(StackConfig{});
    cseq = 5000;
    handshake();
    TcpConn& c = *conns[0];
    in(segAt(cseq + std::uint32_t(k.offset), kRst));
    auto out = drain();
    if (k.challenge) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].tcp.flags, kAck);
      EXPECT_EQ(out[0].tcp.ack, cseq);
    } else {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(c.Read({}).status, k.resets ? Io::kReset : Io::kWouldBlock);
    EXPECT_EQ(stack->tcpConnections(), k.resets ? 0u : 1u);
  }
}

TEST_F(TcpTest, SynOnEstablishedGetsChallengeAck) {
  handshake();
  in(segAt(cseq + 100, kSyn));
  Out a = one();
  EXPECT_EQ(a.tcp.flags, kAck);
  EXPECT_EQ(a.tcp.ack, cseq);
  EXPECT_EQ(conns[0]->state(), TcpState::kEstablished);
}

TEST_F(TcpTest, LocalResetAndSegmentsWithoutConnection) {
  handshake();
  TcpConn& c = *conns[0];
  c.Write(base::AsBytes(std::string("data")));
  Out d = one();
  c.Reset();
  Out r = one();
  EXPECT_EQ(r.tcp.flags, kRst);
  EXPECT_EQ(r.tcp.seq, d.tcp.seq + 4);  // SND.NXT
  EXPECT_EQ(c.Read({}).status, Io::kReset);
  c.Close();
  // A segment for the connection now gone gets a reset from its acknowledgement number.
  in(segAt(cseq, kAck, "more"));
  Out r2 = one();
  EXPECT_EQ(r2.tcp.flags, kRst);
  EXPECT_EQ(r2.tcp.seq, sseq);
  // Without an ACK flag: RST|ACK acknowledging the segment.
  in(segAt(cseq, kFin));
  Out r3 = one();
  EXPECT_EQ(r3.tcp.flags, kRst | kAck);
  EXPECT_EQ(r3.tcp.ack, cseq + 1);
  // A reset is never answered.
  in(segAt(cseq, kRst));
  EXPECT_TRUE(drain().empty());
}

TEST_F(TcpTest, RefusedConnectionGetsReset) {
  acceptTcp = false;
  in(seg(kSyn, "", 65535, {1460, 7, true, {}}));
  Out r = one();
  EXPECT_EQ(r.tcp.flags, kRst | kAck);
  EXPECT_EQ(r.tcp.ack, cseq + 1);
  EXPECT_EQ(stack->tcpConnections(), 0u);
  EXPECT_EQ(stack->pendingSyn(), 0u);
  EXPECT_EQ(stack->counters().tcpRefused, 1u);
}

TEST_F(TcpTest, PendingSynLimit) {
  StackConfig cfg;
  cfg.maxPendingSyn = 4;
  reset(cfg);
  for (int i = 0; i < 5; i++) {
    cport = std::uint16_t(41000 + i);
    in(seg(kSyn, "", 65535, {1460, 7, true, {}}));
  }
  EXPECT_EQ(drain().size(), 4u);  // the fifth SYN is dropped
  EXPECT_EQ(stack->pendingSyn(), 4u);
  EXPECT_EQ(stack->counters().synDropped, 1u);
  // One handshake completes: room for the next attempt.
  cport = 41000;
  sseq = conns[0]->tuple().dst.port ? 0 : 0;
  in(seg(kSyn, "", 65535, {1460, 7, true, {}}));  // retransmitted SYN: SYN-ACK again
  Out sa = one();
  cseq++;
  sseq = sa.tcp.seq + 1;
  in(seg(kAck));
  EXPECT_EQ(stack->pendingSyn(), 3u);
  cport = 41004;
  cseq = 1000;
  in(seg(kSyn, "", 65535, {1460, 7, true, {}}));
  EXPECT_EQ(one().tcp.flags, kSyn | kAck);
  EXPECT_EQ(stack->pendingSyn(), 4u);
  // Unanswered SYN-ACKs give up after their retransmissions and free their places.
  runUntil(now + std::chrono::seconds(200));
  EXPECT_EQ(stack->pendingSyn(), 0u);
  EXPECT_EQ(stack->tcpConnections(), 1u);
}

TEST_F(TcpTest, KeepAliveProbesThenResets) {
  handshake();
  TcpConn& c = *conns[0];
  EXPECT_EQ(stack->NextDeadline() - now, std::chrono::hours(2));
  advance(std::chrono::hours(2));
  Out p = one();
  EXPECT_EQ(p.tcp.seq, sseq - 1);
  EXPECT_TRUE(p.tcp.data.empty());
  // The peer answers: the next probe waits for another two idle hours.
  in(seg(kAck));
  EXPECT_EQ(stack->NextDeadline() - now, 75s);
  advance(75s);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(stack->NextDeadline() - now, std::chrono::hours(2) - 75s);
  // Then silence: nine probes 75 s apart, then a reset.
  runUntil(now + std::chrono::hours(3));
  auto out = drain();
  ASSERT_EQ(out.size(), 10u);
  for (int i = 0; i < 9; i++) EXPECT_EQ(out[std::size_t(i)].tcp.flags, kAck);
  EXPECT_EQ(out[9].tcp.flags, kRst);
  EXPECT_EQ(c.Read({}).status, Io::kReset);
}

TEST_F(TcpTest, IdleConnectionsArmOnlyKeepAlive) {
  for (int i = 0; i < 100; i++) {
    cport = std::uint16_t(42000 + i);
    cseq = 1000;
    handshake();
  }
  EXPECT_EQ(stack->NextDeadline() - now, std::chrono::hours(2));
}

TEST_F(TcpTest, CloseWithUnreadDataResets) {
  handshake();
  TcpConn& c = *conns[0];
  in(seg(kAck | kPsh, "unread"));
  drain();
  c.Close();
  Out r = one();
  EXPECT_EQ(r.tcp.flags, kRst);
  EXPECT_EQ(stack->tcpConnections(), 0u);
}

TEST_F(TcpTest, CloseAfterPeerFinSendsFinAndForgets) {
  handshake();
  TcpConn& c = *conns[0];
  in(seg(kAck | kFin));
  cseq++;
  drain();
  c.Close();
  Out f = one();
  EXPECT_EQ(f.tcp.flags, kAck | kFin);
  in(MakeTcp(client, cport, server, sport, cseq, f.tcp.seq + 1, kAck, 65535, ""));
  EXPECT_EQ(stack->tcpConnections(), 0u);
}

TEST_F(TcpTest, ReceiveBufferAutoTunesForAFastReader) {
  handshake({1460, 7, true, {}});
  TcpConn& c = *conns[0];
  const std::size_t start = c.recvLimit();
  EXPECT_EQ(start, 262144u);
  // 16 MiB read as fast as it comes, one millisecond per 128 KiB.
  for (int i = 0; i < 128; i++) {
    for (int k = 0; k < 90; k++) {
      in(seg(kAck, Pattern(1460)));
      cseq += 1460;
    }
    drain();
    now += 1ms;
    std::string s = readAll(c);
    ASSERT_EQ(s.size(), 90u * 1460);
  }
  EXPECT_GT(c.recvLimit(), start);
  EXPECT_LE(c.recvLimit(), 4194304u);
}

TEST_F(TcpTest, WriteBlocksThenSignalsWritable) {
  StackConfig cfg;
  cfg.bufDefault = 16384;
  cfg.bufMax = 16384;
  reset(cfg);
  handshake();
  TcpConn& c = *conns[0];
  std::string d = Pattern(20000);
  IoResult w = c.Write(base::AsBytes(d));
  EXPECT_EQ(w.n, 16384u);
  EXPECT_EQ(c.Write(base::AsBytes(d)).status, Io::kWouldBlock);
  auto segs = drain();
  const int before = rec.writable;
  in(MakeTcp(client, cport, server, sport, cseq, segs[0].tcp.seq + 2920, kAck, 65535, ""));
  EXPECT_EQ(rec.writable, before + 1);
  EXPECT_EQ(c.Writable(), 2920u);
}

TEST_F(TcpTest, WakeAfterHandlerCallsOutsideInput) {
  handshake();
  const int before = wakes;
  conns[0]->Write(base::AsBytes(std::string("x")));
  EXPECT_EQ(wakes, before + 1);
  EXPECT_EQ(one().data(), "x");
}

TEST_F(TcpTest, AckOfUnsentDataIsAnsweredAndIgnored) {
  handshake();
  in(MakeTcp(client, cport, server, sport, cseq, sseq + 1000, kAck, 65535, "zz"));
  Out a = one();
  EXPECT_EQ(a.tcp.ack, cseq);  // the data was not taken
  EXPECT_EQ(readAll(*conns[0]), "");
}

TEST_F(TcpTest, Ipv6ConnectionCarriesData) {
  useIPv6();
  Out sa = handshake({1440, 7, true, {}});
  EXPECT_TRUE(sa.ip.v6);
  TcpConn& c = *conns[0];
  in(seg(kAck | kPsh, "over six"));
  cseq += 8;
  EXPECT_EQ(readAll(c), "over six");
  drain();
  c.Write(base::AsBytes(Pattern(3000)));
  auto out = drain();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].tcp.data.size(), 1440u);
  EXPECT_EQ(out[0].raw.size(), 1500u);
  EXPECT_EQ(out[0].tcp.ack, cseq);
}

}  // namespace
}  // namespace mirvak::tun::testing

namespace mirvak::tun::testing {
namespace {

TEST_F(TcpTest, SegmentationOffloadSendsLargeSegmentsWithPartialChecksums) {
  StackConfig cfg;
  cfg.segmentation = true;
  reset(cfg);
  handshake({1460, 7, true, {}});
  TcpConn& c = *conns[0];
  const std::string d = Pattern(100000);
  c.Write(base::AsBytes(d));
  std::vector<Bytes> raw;
  std::vector<std::uint16_t> gso;
  while (OutPacket* p = stack->Front()) {
    raw.emplace_back(p->bytes().begin(), p->bytes().end());
    gso.push_back(p->gsoSize);
    EXPECT_TRUE(p->partialCsum);
    EXPECT_EQ(p->hdrLen, 40);
    stack->Pop();
  }
  // The initial window of ten segments leaves as one segment for the device to cut.
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].size(), 40u + 10 * 1460);
  EXPECT_EQ(gso[0], 1460);
  IpPacket ip;
  ASSERT_EQ(ParseIp(raw[0], ip), Drop::kNone);
  TcpSegment s;
  EXPECT_EQ(ParseTcp(ip, s), Drop::kChecksum);  // partial: the device finishes it
  ASSERT_EQ(ParseTcp(ip, s, false), Drop::kNone);
  EXPECT_EQ(Load16(&raw[0][36]),
            std::uint16_t(PseudoHeaderSum(server.view(), client.view(), kProtoTcp, 20 + 14600)));
  EXPECT_TRUE(std::string(s.data.begin(), s.data.end()) == d.substr(0, 14600));
  // Acknowledged, slow start doubles the window: one segment of twenty.
  in(MakeTcp(client, cport, server, sport, cseq, s.seq + 14600, kAck, 65535, ""));
  std::size_t biggest = 0;
  while (OutPacket* p = stack->Front()) {
    biggest = std::max(biggest, p->len);
    EXPECT_LE(p->len, 65535u);
    stack->Pop();
  }
  EXPECT_EQ(biggest, 40u + 20 * 1460);
}

TEST_F(TcpTest, TrustedLargeSegmentIsTakenWhole) {
  handshake({1460, 7, true, {}});
  Bytes big = seg(kAck, Pattern(30000));
  big[36] ^= 0xff;  // the TCP checksum is the device's business: left wrong here
  stack->Input(big, now, true);
  stack->Flush();
  Out a = one();
  EXPECT_EQ(a.tcp.ack, cseq + 30000);  // one ACK for the whole segment
  EXPECT_TRUE(readAll(*conns[0]) == Pattern(30000));
  // Untrusted, the same bytes are dropped.
  cseq += 30000;
  Bytes bad = seg(kAck, Pattern(100));
  bad[36] ^= 0xff;
  in(bad);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(readAll(*conns[0]), "");
}

}  // namespace
}  // namespace mirvak::tun::testing

namespace mirvak::tun::testing {
namespace {

std::string joined(const std::array<base::ByteView, 2>& v) {
  std::string s(v[0].begin(), v[0].end());
  s.append(v[1].begin(), v[1].end());
  return s;
}

// Reading in place: the views hold exactly the bytes in order (also when the ring wraps),
// Consume takes them as Read does, and a window that reading reopens is announced.
TEST_F(TcpTest, InPlaceReadsSeeTheBytesAndReopenTheWindow) {
  StackConfig cfg;
  cfg.bufDefault = 16384;
  cfg.bufMax = 16384;
  reset(cfg);
  handshake();
  TcpConn& c = *conns[0];
  const std::string a = Pattern(10000);
  for (std::size_t off = 0; off < a.size(); off += 1000) {
    in(seg(kAck, a.substr(off, 1000)));
    cseq += 1000;
  }
  drain();
  EXPECT_EQ(joined(c.ReadableViews()), a);
  // The window had shrunk to 6384 bytes (a 16 KiB buffer needs no scaling): reading
  // 4000 reopens it by more than a segment, which is announced at once.
  c.Consume(4000);
  EXPECT_EQ(joined(c.ReadableViews()), a.substr(4000));
  EXPECT_EQ(c.Readable(), 6000u);
  Out upd = one();
  EXPECT_EQ(upd.tcp.ack, cseq);
  EXPECT_EQ(upd.tcp.window, 16384 - 6000);
  // One byte left unread keeps the ring's front near its end (an emptied ring starts over).
  c.Consume(5999);
  EXPECT_EQ(c.Readable(), 1u);
  EXPECT_TRUE(drain().empty());  // the window is wide enough
  // The next bytes cross the end of the ring: two views, still in order.
  const std::string b = Pattern(10000, 10000);
  for (std::size_t off = 0; off < b.size(); off += 1000) {
    in(seg(kAck, b.substr(off, 1000)));
    cseq += 1000;
  }
  drain();
  auto v = c.ReadableViews();
  EXPECT_FALSE(v[1].empty());
  EXPECT_EQ(joined(v), a.substr(9999) + b);
  c.Consume(b.size() + 1);
  // The end of the stream shows after the last byte, as for Read.
  in(seg(kAck | kFin));
  cseq++;
  EXPECT_TRUE(c.ReadableViews()[0].empty());
  EXPECT_EQ(c.Read({}).status, Io::kEof);
}

// Writing in place: bytes written into the views and committed go out as they were, across
// the ring's end; a full buffer offers nothing until an acknowledgement frees room; Commit
// after CloseWrite reports the close.
TEST_F(TcpTest, InPlaceRoomGrowsOnlyWhenTheCallerFillsIt) {
  // A splice asks for room before it reads its source: asking without writing, or writing
  // a little, must not grow the send buffer (a thousand idle connections would each keep
  // the largest room ever asked for).
  handshake();
  TcpConn& c = *conns[0];
  auto room = [&](std::size_t want) {
    std::size_t n = 0;
    for (auto& part : c.WritableViews(want)) n += part.size();
    return n;
  };
  ASSERT_EQ(room(65536), 4096u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(room(65536), 4096u) << "asked again, nothing written";
  auto v = c.WritableViews(65536);
  v[0][0] = 'x';
  ASSERT_EQ(c.Commit(1).n, 1u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(room(65536), 4095u) << "one byte written, room unchanged";
  // Filling the whole room lets the next call double the buffer.
  v = c.WritableViews(65536);
  std::memset(v[0].data(), 'y', v[0].size());
  ASSERT_EQ(c.Commit(4095).n, 4095u);
  EXPECT_EQ(room(65536), 4096u) << "doubled to 8 KiB, 4 KiB of it in use";
  const std::string out = [&] {
    std::string s;
    for (Out& o : drain()) s += o.data();
    return s;
  }();
  EXPECT_EQ(out, "x" + std::string(4095, 'y'));
}

TEST_F(TcpTest, InPlaceWritesSendTheCommittedBytes) {
  StackConfig cfg;
  cfg.bufDefault = 16384;
  cfg.bufMax = 16384;
  reset(cfg);
  handshake();
  TcpConn& c = *conns[0];
  const std::string d = Pattern(30000);
  std::size_t put = 0;
  std::string sent;
  auto fill = [&](std::size_t want) {
    auto v = c.WritableViews(want);
    std::size_t n = 0;
    for (auto& part : v) {
      const std::size_t k = std::min(part.size(), d.size() - put - n);
      if (k > 0) std::memcpy(part.data(), d.data() + put + n, k);  // an empty part may have no data
      n += k;
    }
    IoResult r = c.Commit(n);
    EXPECT_EQ(r.status, Io::kOk);
    put += r.n;
    return r.n;
  };
  // The send buffer grows by at most a doubling per call (a connection that carries a few
  // bytes keeps 4 KiB), up to the send limit and never past it.
  EXPECT_EQ(fill(6000), 4096u);
  std::vector<std::size_t> got;
  for (std::size_t n; (n = fill(65536)) > 0;) got.push_back(n);
  EXPECT_EQ(got, (std::vector<std::size_t>{4096, 8192}));  // 16 KiB in all: the free buffer
  EXPECT_TRUE(c.WritableViews(1)[0].empty());
  std::uint32_t acked = sseq;
  auto take = [&] {
    for (Out& o : drain()) {
      sent += o.data();
      acked = o.tcp.seq + static_cast<std::uint32_t>(o.tcp.data.size());
    }
  };
  take();
  const int before = rec.writable;
  in(MakeTcp(client, cport, server, sport, cseq, acked, kAck, 65535, ""));
  EXPECT_EQ(rec.writable, before + 1);
  while (put < d.size()) {
    if (fill(d.size() - put) == 0) {
      take();
      in(MakeTcp(client, cport, server, sport, cseq, acked, kAck, 65535, ""));
    }
  }
  take();
  EXPECT_EQ(sent, d);
  c.CloseWrite();
  EXPECT_TRUE(c.WritableViews(100)[0].empty());
  EXPECT_EQ(c.Commit(10).status, Io::kClosed);
  Out fin = one();
  EXPECT_TRUE(fin.tcp.flags & kFin);
}

}  // namespace
}  // namespace mirvak::tun::testing

namespace mirvak::tun::testing {
namespace {

// Large segments from the kernel (segmentation offload): one beyond the window is cut at
// its edge; one beyond a hole waits as out-of-order data, SACKed, until the hole fills.
TEST_F(TcpTest, LargeSegmentsInAreCutAtTheWindowAndHeldBeyondAHole) {
  StackConfig cfg;
  cfg.bufDefault = 16384;
  cfg.bufMax = 16384;
  reset(cfg);
  handshake({1460, 7, true, {}});
  TcpConn& c = *conns[0];
  // 30000 bytes into a window of 16384: the first 16384 are taken, the window closes.
  const std::string big = Pattern(30000);
  stack->Input(seg(kAck, big), now, true);
  stack->Flush();
  Out a = one();
  EXPECT_EQ(a.tcp.ack, cseq + 16384);
  EXPECT_EQ(a.tcp.window, 0);
  EXPECT_TRUE(readAll(c) == big.substr(0, 16384));
  cseq += 16384;
  drain();  // the window update after reading

  // A hole of 1000 bytes, then 8000 bytes in one segment: SACKed, not yet readable.
  const std::string hole = Pattern(1000, 16384), after = Pattern(8000, 17384);
  stack->Input(segAt(cseq + 1000, kAck, after), now, true);
  stack->Flush();
  Out dup = one();
  EXPECT_EQ(dup.tcp.ack, cseq);
  ASSERT_EQ(dup.tcp.sackCount, 1);
  EXPECT_EQ(dup.tcp.sack[0].left, cseq + 1000);
  EXPECT_EQ(dup.tcp.sack[0].right, cseq + 9000);
  EXPECT_EQ(c.Readable(), 0u);
  // The hole filled: everything is acknowledged at once and reads in order.
  stack->Input(seg(kAck, hole), now, true);
  stack->Flush();
  Out full = one();
  EXPECT_EQ(full.tcp.ack, cseq + 9000);
  EXPECT_EQ(full.tcp.sackCount, 0);
  EXPECT_TRUE(readAll(c) == hole + after);
}

// With segmentation, new data leaves in large segments but a lost piece is repaired by
// one segment of the peer's MSS, not by the whole large segment again.
TEST_F(TcpTest, LargeSegmentOutIsRepairedPieceByPiece) {
  StackConfig cfg;
  cfg.segmentation = true;
  reset(cfg);
  handshake({1460, 7, true, {}});
  TcpConn& c = *conns[0];
  const std::string d = Pattern(10 * 1460);
  c.Write(base::AsBytes(d));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  const std::uint32_t s0 = out[0].tcp.seq;
  EXPECT_TRUE(out[0].data() == d);
  // The device cut it into ten; the second piece was lost: the peer SACKs the rest.
  TcpOpts o;
  o.sack = {{s0 + 2 * 1460, s0 + 10 * 1460}};
  in(MakeTcp(client, cport, server, sport, cseq, s0 + 1460, kAck, 65535, "", o));
  auto rtx = drain();
  ASSERT_EQ(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].tcp.seq, s0 + 1460);
  EXPECT_TRUE(rtx[0].data() == d.substr(1460, 1460));
  EXPECT_EQ(c.retransmits(), 1u);
  in(MakeTcp(client, cport, server, sport, cseq, s0 + 10 * 1460, kAck, 65535, ""));
  EXPECT_TRUE(drain().empty());
}

// A connection that carries a few bytes now and then holds no buffer between them: each
// ring of the first size is given back once it is empty and taken again by the next bytes,
// which arrive and leave intact. A receive ring that still holds bytes beyond a hole, and
// a ring that grew for a larger burst, keep their buffers.
TEST_F(TcpTest, AnIdleConnectionGivesItsBuffersBackAndTakesThemAgain) {
  handshake();
  TcpConn& c = *conns[0];
  using P = TcpConnPeer;
  ASSERT_EQ(P::recvCap(c), 0u);
  ASSERT_EQ(P::sendCap(c), 0u);

  // Receiving: taken by the bytes, given back when they have been read.
  for (int round = 0; round < 3; round++) {
    const std::string d = Pattern(700, round * 700);
    in(seg(kAck | kPsh, d));
    cseq += 700;
    EXPECT_EQ(P::recvCap(c), 4096u) << "round " << round;
    EXPECT_EQ(readAll(c), d) << "round " << round;
    EXPECT_EQ(P::recvCap(c), 0u) << "round " << round << ": kept while idle";
  }
  advance(50ms);
  drain();

  // Everything in order read while bytes wait beyond a hole: they stay, and come out in
  // order once the hole is filled.
  const std::string h = Pattern(3000, 7);
  const std::uint32_t base = cseq;
  in(segAt(base, kAck, h.substr(0, 1000)));
  in(segAt(base + 2000, kAck, h.substr(2000, 1000)));
  EXPECT_EQ(readAll(c), h.substr(0, 1000));
  EXPECT_EQ(P::recvCap(c), 4096u) << "given back with bytes beyond the hole";
  in(segAt(base + 1000, kAck, h.substr(1000, 1000)));
  cseq = base + 3000;
  EXPECT_EQ(readAll(c), h.substr(1000));
  EXPECT_EQ(P::recvCap(c), 0u);
  drain();

  // Sending: taken by a write, kept while any byte is unacknowledged (a retransmission
  // needs it), given back by the last acknowledgement; the next write takes it again.
  for (int round = 0; round < 3; round++) {
    const std::string d = Pattern(1200, 100 + round);
    ASSERT_EQ(c.Write(base::AsBytes(d)).n, d.size());
    EXPECT_EQ(P::sendCap(c), 4096u);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data(), d) << "round " << round;
    in(MakeTcp(client, cport, server, sport, cseq, sseq + 600, kAck, 65535, ""));
    EXPECT_EQ(P::sendCap(c), 4096u) << "round " << round << ": given back half acknowledged";
    sseq += 1200;
    in(seg(kAck));
    EXPECT_EQ(P::sendCap(c), 0u) << "round " << round << ": kept while idle";
  }
  // In place, as the splice writes: the room asked for comes from a new first-size ring.
  auto v = c.WritableViews(65536);
  ASSERT_EQ(v[0].size(), 4096u);
  std::memcpy(v[0].data(), "in place", 8);
  ASSERT_EQ(c.Commit(8).n, 8u);
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data(), "in place");
  sseq += 8;
  in(seg(kAck));
  EXPECT_EQ(P::sendCap(c), 0u);

  // A burst that grew the receive ring: it stays for the next burst.
  const std::string big = Pattern(6000, 11);
  for (std::size_t off = 0; off < big.size(); off += 1000) {
    in(seg(kAck, big.substr(off, 1000)));
    cseq += 1000;
  }
  EXPECT_EQ(readAll(c), big);
  EXPECT_EQ(P::recvCap(c), 8192u);
}

}  // namespace
}  // namespace mirvak::tun::testing
