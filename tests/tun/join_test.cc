// Segments joined in the output queue (segmentation offload): data that a handler commits
// in pieces leaves as one large segment while the queue still holds it, with the newest
// acknowledgement and window, and segments that must stay apart do.

#include <gtest/gtest.h>

#include "stack_harness.h"

namespace mirvak::tun::testing {
namespace {

using JoinTest = StackFixture;

// The queued packets, parsed, with what the device is told about each.
struct Queued {
  Out out;
  std::uint16_t gsoSize = 0;
  std::uint16_t hdrLen = 0;
};

std::vector<Queued> takeQueued(IpStack& s) {
  std::vector<Queued> v;
  while (OutPacket* p = s.Front()) {
    Queued q;
    q.out.raw.assign(p->bytes().begin(), p->bytes().end());
    q.out.partial = p->partialCsum;
    q.gsoSize = p->gsoSize;
    q.hdrLen = p->hdrLen;
    s.Pop();
    EXPECT_EQ(ParseIp(q.out.raw, q.out.ip), Drop::kNone);  // IPv4 header checksum included
    EXPECT_EQ(ParseTcp(q.out.ip, q.out.tcp, !q.out.partial), Drop::kNone);
    v.push_back(std::move(q));
  }
  s.Flush();
  return v;
}

StackConfig segmenting() {
  StackConfig cfg;
  cfg.segmentation = true;
  return cfg;
}

TEST_F(JoinTest, PiecesCommittedOneAtATimeLeaveAsOneSegment) {
  struct Case {
    const char* name;
    bool v6;
    int mss;
  };
  for (const Case& k : {Case{"ipv4", false, 1460}, Case{"ipv6", true, 1440}}) {
    SCOPED_TRACE(k.name);
    reset(segmenting());
    useIPv6(k.v6);
    cseq = 1000;
    handshake({k.mss, 7, true, {}});
    TcpConn& c = *conns[0];
    const std::string all = Pattern(10000);
    for (int i = 0; i < 10; i++) {
      ASSERT_EQ(c.Write(base::AsBytes(all.substr(std::size_t(i) * 1000, 1000))).n, 1000u);
    }
    EXPECT_EQ(stack->counters().segmentsJoined, 9u);
    auto q = takeQueued(*stack);
    ASSERT_EQ(q.size(), 1u);
    const std::size_t h = k.v6 ? 40 : 20;
    const Out& o = q[0].out;
    EXPECT_EQ(o.raw.size(), h + 20 + 10000);
    EXPECT_EQ(q[0].gsoSize, k.mss);
    EXPECT_EQ(q[0].hdrLen, h + 20);
    EXPECT_TRUE(o.partial);
    EXPECT_EQ(o.tcp.seq, sseq);
    EXPECT_EQ(o.tcp.ack, cseq);
    EXPECT_EQ(o.tcp.flags, kAck | kPsh);
    EXPECT_TRUE(o.data() == all);
    // The checksum field holds the pseudo-header sum over the joined length, for the
    // device to finish over each piece it cuts.
    EXPECT_EQ(Load16(&o.raw[h + 16]),
              std::uint16_t(PseudoHeaderSum(server.view(), client.view(), kProtoTcp, 20 + 10000)));
    // Acknowledged: more data is a segment of its own again.
    in(MakeTcp(client, cport, server, sport, cseq, sseq + 10000, kAck, 65535, ""));
    ASSERT_EQ(c.Write(base::AsBytes(std::string("tail"))).n, 4u);
    auto more = takeQueued(*stack);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].out.tcp.seq, sseq + 10000);
    EXPECT_EQ(more[0].out.data(), "tail");
    EXPECT_EQ(more[0].gsoSize, 0);
  }
}

TEST_F(JoinTest, JoinedSegmentCarriesTheNewestAcknowledgement) {
  reset(segmenting());
  handshake({1460, 7, true, {}});
  TcpConn& c = *conns[0];
  c.Write(base::AsBytes(Pattern(1000)));
  // Half a segment from the peer: a delayed acknowledgement is due, no ACK yet.
  in(seg(kAck | kPsh, Pattern(500, 7)));
  cseq += 500;
  ASSERT_EQ(stack->OutputQueued(), 1u);
  c.Write(base::AsBytes(Pattern(1000, 1000)));
  auto q = takeQueued(*stack);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].out.tcp.ack, cseq);
  EXPECT_TRUE(q[0].out.data() == Pattern(2000));
  // The joined segment acknowledged the peer's bytes: no delayed ACK follows.
  in(MakeTcp(client, cport, server, sport, cseq, sseq + 2000, kAck, 65535, ""));
  EXPECT_TRUE(drain().empty());
  advance(100ms);
  EXPECT_TRUE(drain().empty());

  // Two full segments from the peer draw an ACK at once; data written while it waits takes
  // its place.
  in(MakeTcp(client, cport, server, sport, cseq, sseq + 2000, kAck, 65535, Pattern(2920, 3)));
  cseq += 2920;
  ASSERT_EQ(stack->OutputQueued(), 1u);
  c.Write(base::AsBytes(Pattern(700, 2000)));
  q = takeQueued(*stack);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].out.tcp.seq, sseq + 2000);
  EXPECT_EQ(q[0].out.tcp.ack, cseq);
  EXPECT_TRUE(q[0].out.data() == Pattern(700, 2000));
  EXPECT_TRUE(readAll(c) == Pattern(500, 7) + Pattern(2920, 3));
}

TEST_F(JoinTest, SegmentsThatMustStayApart) {
  // What happens between the first and the second write (the first is queued then).
  enum class Between { kNothing, kTakenByWriter, kOtherConnection, kSackAck, kFin };
  struct Case {
    const char* name;
    bool segmentation;
    Between between;
    std::size_t packets;  // what the queue holds after the second write
  };
  const Case cases[] = {
      {"without segmentation", false, Between::kNothing, 2},
      {"the first was taken by the writer", true, Between::kTakenByWriter, 1},
      {"another connection's segment at the tail", true, Between::kOtherConnection, 3},
      {"an ACK with SACK blocks at the tail", true, Between::kSackAck, 3},
      {"the FIN", true, Between::kFin, 2},
  };
  const std::size_t firstLen = 1000, secondLen = 1200;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StackConfig cfg;
    cfg.segmentation = k.segmentation;
    reset(cfg);
    cseq = 1000;
    handshake({1460, 7, true, {}});
    TcpConn& c = *conns[0];
    c.Write(base::AsBytes(Pattern(firstLen)));
    std::vector<Bytes> taken;
    switch (k.between) {
      case Between::kNothing:
        break;
      case Between::kTakenByWriter: {
        std::unique_ptr<OutPacket> p = stack->Take();
        ASSERT_TRUE(p);
        taken.emplace_back(p->bytes().begin(), p->bytes().end());
        stack->Recycle(std::move(p));
        break;
      }
      case Between::kOtherConnection:
        cport++;
        in(seg(kSyn, "", 65535, {1460, 7, true, {}}));  // its SYN-ACK is queued
        cport--;
        break;
      case Between::kSackAck:
        in(segAt(cseq + 100, kAck, Pattern(100)));  // out of order: a SACK at once
        break;
      case Between::kFin:
        c.CloseWrite();
        break;
    }
    const bool fin = k.between == Between::kFin;
    EXPECT_EQ(c.Write(base::AsBytes(Pattern(secondLen, firstLen))).status,
              fin ? Io::kClosed : Io::kOk);
    EXPECT_EQ(stack->counters().segmentsJoined, 0u);
    auto q = takeQueued(*stack);
    EXPECT_EQ(q.size(), k.packets);
    // The connection's bytes, in order, whatever the packets.
    std::string data;
    for (const Bytes& raw : taken) {
      IpPacket ip;
      TcpSegment s;
      ASSERT_EQ(ParseIp(raw, ip), Drop::kNone);
      ASSERT_EQ(ParseTcp(ip, s, false), Drop::kNone);
      data.append(s.data.begin(), s.data.end());
      EXPECT_EQ(raw.size(), 40 + firstLen);  // the writer's packet was left as it was
    }
    for (const Queued& p : q) {
      if (p.out.tcp.dstPort == cport) data += p.out.data();
    }
    EXPECT_TRUE(data == Pattern(fin ? firstLen : firstLen + secondLen));
    if (fin) {
      ASSERT_FALSE(q.empty());
      EXPECT_EQ(q.back().out.tcp.flags & kFin, kFin);
    }
  }
}

TEST_F(JoinTest, NoSegmentGrowsBeyondWhatOnePacketCarries) {
  reset(segmenting());
  handshake({1460, 7, true, {}});
  TcpConn& c = *conns[0];
  // Slow start opens the window far beyond 64 KiB first.
  std::string sent;
  const std::string bulk = Pattern(400000);
  std::size_t off = 0;
  while (c.cwnd() < 200000) {
    off += c.Write(base::AsBytes(bulk.substr(off, 60000))).n;
    for (const Out& o : drain()) sent += o.data();
    in(MakeTcp(client, cport, server, sport, cseq, sseq + std::uint32_t(sent.size()), kAck, 65535,
               ""));
    for (const Out& o : drain()) sent += o.data();
  }
  ASSERT_TRUE(sent == bulk.substr(0, sent.size()));
  ASSERT_EQ(off, sent.size());
  const std::uint32_t base = sseq + std::uint32_t(sent.size());
  c.Write(base::AsBytes(bulk.substr(off, 40000)));
  c.Write(base::AsBytes(bulk.substr(off + 40000, 40000)));
  auto q = takeQueued(*stack);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].out.tcp.seq, base);
  EXPECT_EQ(q[0].out.tcp.data.size(), 40000u);
  EXPECT_EQ(q[1].out.tcp.seq, base + 40000);
  EXPECT_TRUE(q[0].out.data() + q[1].out.data() == bulk.substr(off, 80000));
  for (const Queued& p : q) EXPECT_LE(p.out.raw.size(), 65535u);
}

}  // namespace
}  // namespace mirvak::tun::testing
