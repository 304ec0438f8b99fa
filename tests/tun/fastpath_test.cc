// The per-segment fast paths: segments of several connections interleaved reach their own
// connection, also when a four-tuple leaves the table and comes back as a new connection;
// the receive buffer starts over when emptied, never over bytes held beyond a hole; data
// segments built from the send ring carry checksums that a receiver accepts, across the
// ring's wrap.

#include <gtest/gtest.h>

#include "stack_harness.h"

namespace mirvak::tun::testing {
namespace {

using FastPathTest = StackFixture;

TEST_F(FastPathTest, InterleavedConnectionsAndAReusedTupleGetTheirOwnBytes) {
  struct Peer {
    std::uint16_t port;
    std::uint32_t seq = 5000;
    std::uint32_t ack = 0;
    TcpConn* conn = nullptr;
  };
  Peer peers[2] = {{41000}, {41001}};
  auto open = [&](Peer& p) {
    drain();  // what reading the other connections let out
    const std::size_t before = conns.size();
    in(MakeTcp(client, p.port, server, sport, p.seq, 0, kSyn, 65535, "", {1460, 7, true, {}}));
    Out sa = one();
    ASSERT_EQ(sa.tcp.flags, kSyn | kAck);
    p.seq++;
    p.ack = sa.tcp.seq + 1;
    in(MakeTcp(client, p.port, server, sport, p.seq, p.ack, kAck, 65535, ""));
    ASSERT_EQ(conns.size(), before + 1);
    p.conn = conns.back();
  };
  auto send = [&](Peer& p, const std::string& data) {
    stack->Input(MakeTcp(client, p.port, server, sport, p.seq, p.ack, kAck, 65535, data), now);
    p.seq += static_cast<std::uint32_t>(data.size());
  };
  open(peers[0]);
  open(peers[1]);
  // One device batch that alternates between the two flows, then runs of each.
  for (int i = 0; i < 6; i++) send(peers[i % 2], Pattern(100, 100 * static_cast<std::size_t>(i / 2) + (i % 2) * 7000));
  for (int i = 0; i < 3; i++) send(peers[0], Pattern(100, 300 + 100 * static_cast<std::size_t>(i)));
  for (int i = 0; i < 3; i++) send(peers[1], Pattern(100, 7300 + 100 * static_cast<std::size_t>(i)));
  stack->Flush();
  drain();
  EXPECT_EQ(readAll(*peers[0].conn), Pattern(600, 0));
  EXPECT_EQ(readAll(*peers[1].conn), Pattern(600, 7000));

  // The first flow is reset by its peer, then its four-tuple opens again: the bytes go to
  // the new connection, and the old one only reports the reset.
  TcpConn* old = peers[0].conn;
  in(MakeTcp(client, peers[0].port, server, sport, peers[0].seq, 0, kRst, 0, ""));
  EXPECT_EQ(old->Read({}).status, Io::kReset);
  peers[0].seq += 100000;  // the old connection is still held by its handler meanwhile
  open(peers[0]);
  ASSERT_NE(peers[0].conn, nullptr);
  send(peers[0], "fresh");
  send(peers[1], "other");
  stack->Flush();
  drain();
  EXPECT_EQ(readAll(*peers[0].conn), "fresh");
  EXPECT_EQ(readAll(*peers[1].conn), "other");
  EXPECT_EQ(stack->tcpConnections(), 2u);
  EXPECT_EQ(old->Read({}).status, Io::kReset);
  old->Close();
}

// The reader empties the receive buffer while a segment waits beyond a hole: those bytes
// stay where they are and join the stream once the hole is filled. Once everything is read
// and nothing waits, the next bytes go to the start of the buffer again (a buffer that
// grew past the first size: one of the first size is given back instead).
TEST_F(FastPathTest, ReadingEverythingKeepsBytesHeldBeyondAHole) {
  handshake();
  TcpConn& c = *conns[0];
  const std::string d = Pattern(5000);
  const std::uint32_t base = cseq;
  for (std::uint32_t off = 0; off < 3000; off += 1000) {
    in(segAt(base + off, kAck, d.substr(off, 1000)));
  }
  in(segAt(base + 4000, kAck, d.substr(4000, 1000)));  // the buffer grows to hold it
  const std::uint8_t* start = c.ReadableViews()[0].data();
  drain();
  EXPECT_EQ(readAll(c), d.substr(0, 3000));
  in(segAt(base + 3000, kAck, d.substr(3000, 1000)));
  drain();
  EXPECT_EQ(readAll(c), d.substr(3000));
  in(segAt(base + 5000, kAck, "next"));
  EXPECT_EQ(c.ReadableViews()[0].data(), start);
  EXPECT_EQ(readAll(c), "next");
}

// Without segmentation every data segment's checksum is computed as its bytes are copied
// from the send ring: segments of every length and odd start (the ring wraps at 4 KiB and
// again as it grows) carry exactly the written bytes under a checksum the receiver takes
// (drain parses each with its checksum checked).
TEST_F(FastPathTest, SegmentsFromTheSendRingCarryValidChecksumsAcrossTheWrap) {
  handshake({1460, 7, true, {}});
  TcpConn& c = *conns[0];
  std::size_t written = 0;
  std::string got;
  for (std::size_t n : {1u, 3u, 1459u, 2u, 4093u, 7u, 1461u, 999u, 6000u, 11u, 4096u, 1u}) {
    const std::string data = Pattern(n, written);
    ASSERT_EQ(c.Write(base::AsBytes(data)).n, n);
    written += n;
    std::vector<Out> out = drain();
    ASSERT_FALSE(out.empty());
    std::uint32_t acked = 0;
    for (const Out& o : out) {
      EXPECT_FALSE(o.partial);
      EXPECT_EQ(Finish(Sum(o.ip.transport, PseudoHeaderSum(o.ip.src.view(), o.ip.dst.view(),
                                                           kProtoTcp,
                                                           std::uint32_t(o.ip.transport.size())))),
                0)
          << n;
      got += o.data();
      acked = o.tcp.seq + static_cast<std::uint32_t>(o.tcp.data.size());
    }
    in(seg(kAck, "", 65535));
    in(MakeTcp(client, cport, server, sport, cseq, acked, kAck, 65535, ""));
    drain();
  }
  EXPECT_EQ(got, Pattern(written, 0));
}

}  // namespace
}  // namespace mirvak::tun::testing
