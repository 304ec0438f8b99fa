// The IP layer and UDP flows: checksums against a plain reference, the drops of malformed,
// corrupt and fragmented packets, IPv6 extension headers, UDP flows and their refusal.

#include <gtest/gtest.h>

#include <random>

#include "stack_harness.h"

namespace mirvak::tun::testing {
namespace {

// RFC 1071 word by word, for comparison.
std::uint16_t referenceChecksum(base::ByteView d) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) s += (std::uint32_t(d[i]) << 8) | d[i + 1];
  if (d.size() % 2) s += std::uint32_t(d.back()) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return std::uint16_t(~s);
}

TEST(ChecksumTest, MatchesTheReferenceForEveryLengthAndOffset) {
  std::mt19937 rng(7);
  Bytes buf(70000);
  for (auto& b : buf) b = std::uint8_t(rng());
  for (std::size_t len : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 95u, 127u, 128u,
                          1500u, 65535u}) {
    for (std::size_t off : {0u, 1u, 3u, 8u}) {
      base::ByteView v(buf.data() + off, len);
      EXPECT_EQ(Finish(Sum(v)), referenceChecksum(v)) << len << " at " << off;
    }
  }
  // All ones: the carries fold around.
  for (std::size_t len : {4096u, 65535u}) {
    Bytes ff(len, 0xff);
    EXPECT_EQ(Finish(Sum(ff)), referenceChecksum(ff)) << len;
    EXPECT_EQ(Finish(Sum(ff, 0xffff)), referenceChecksum(ff)) << len;  // adding 0 (as 0xffff)
  }
}

// Sum and CopyAndSum, with and without the AVX2 rounds, agree with the reference on every
// length around the vector widths and every alignment; the copy is byte-exact and writes
// nothing past its end.
TEST(ChecksumTest, EveryKernelAndTheFusedCopyMatchTheReference) {
  using SumFn = std::uint32_t (*)(base::ByteView, std::uint32_t);
  using CopyFn = std::uint32_t (*)(std::uint8_t*, base::ByteView, std::uint32_t);
  struct Kernel {
    const char* name;
    SumFn sum;
    CopyFn copy;
  };
  const Kernel kernels[] = {{"wide", &Sum, &CopyAndSum},
                            {"narrow", &detail::SumNarrow, &detail::CopyAndSumNarrow}};
  std::mt19937 rng(11);
  Bytes src(70000);
  for (auto& b : src) b = std::uint8_t(rng());
  Bytes dst(70100);
  for (const Kernel& k : kernels) {
    for (std::size_t len : {0u, 1u, 5u, 63u, 64u, 65u, 127u, 128u, 129u, 191u, 255u, 256u, 257u,
                            1460u, 1461u, 8191u, 65535u}) {
      for (std::size_t off : {0u, 1u, 2u, 31u}) {
        base::ByteView v(src.data() + off, len);
        const std::uint16_t want = referenceChecksum(v);
        EXPECT_EQ(Finish(k.sum(v, 0)), want) << k.name << " " << len << " at " << off;
        std::fill(dst.begin(), dst.end(), 0xee);
        EXPECT_EQ(Finish(k.copy(dst.data() + 3, v, 0)), want) << k.name << " copy " << len;
        EXPECT_TRUE(std::equal(v.begin(), v.end(), dst.begin() + 3)) << k.name << " " << len;
        EXPECT_EQ(dst[2], 0xee);
        EXPECT_EQ(dst[3 + len], 0xee) << k.name << " wrote past " << len;
      }
    }
    Bytes ff(65535, 0xff);
    EXPECT_EQ(Finish(k.sum(ff, 0)), referenceChecksum(ff)) << k.name;
    EXPECT_EQ(Finish(k.copy(dst.data(), ff, 0xffff)), referenceChecksum(ff)) << k.name;
  }
}

// The pseudo-header sum equals the sum of the pseudo-header's bytes as RFC 793 and RFC 8200
// lay them out (addresses, zero, protocol, length), for both families and any addresses.
TEST(ChecksumTest, PseudoHeaderMatchesItsBytes) {
  std::mt19937 rng(9);
  for (int round = 0; round < 200; round++) {
    const bool v6 = round % 2;
    const std::size_t alen = v6 ? 16 : 4;
    Bytes src(alen), dst(alen);
    for (auto& b : src) b = std::uint8_t(rng());
    for (auto& b : dst) b = round < 4 ? 0xff : std::uint8_t(rng());  // all-ones carries too
    const std::uint8_t proto = round % 3 ? kProtoTcp : kProtoUdp;
    const std::uint32_t len = static_cast<std::uint32_t>(rng() % (v6 ? 70000 : 65536));
    Bytes ph(src);
    ph.insert(ph.end(), dst.begin(), dst.end());
    if (v6) {
      ph.insert(ph.end(), {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                           std::uint8_t(len), 0, 0, 0, proto});
    } else {
      ph.insert(ph.end(), {0, proto, std::uint8_t(len >> 8), std::uint8_t(len)});
    }
    EXPECT_EQ(Finish(PseudoHeaderSum(src, dst, proto, len)), referenceChecksum(ph))
        << (v6 ? "v6 " : "v4 ") << len;
  }
}

// A range summed in two parts: SumAt puts a part that starts at an odd offset back in place.
TEST(ChecksumTest, PartsJoinAtAnyOffset) {
  std::mt19937 rng(5);
  Bytes b(3001);
  for (auto& x : b) x = std::uint8_t(rng());
  for (std::size_t cut : {0u, 1u, 2u, 3u, 1459u, 1460u, 3000u, 3001u}) {
    const base::ByteView all(b);
    const std::uint32_t joined = SumAt(Sum(all.first(cut)), Sum(all.subspan(cut)), cut);
    EXPECT_EQ(Finish(joined), referenceChecksum(all)) << cut;
  }
}

// The send ring's copy with its checksum, across the ring's wrap at every parity.
TEST(ChecksumTest, RingPeekAndSumAcrossTheWrap) {
  std::mt19937 rng(3);
  for (std::size_t headShift : {0u, 1u, 2u, 3u, 1000u, 4095u}) {
    ByteRing r;
    Bytes filler(headShift, 0);
    r.Append(filler);
    r.Consume(headShift);  // the head now sits headShift bytes into a 4 KiB ring
    Bytes data(4000);
    for (auto& x : data) x = std::uint8_t(rng());
    r.Append(data);
    ASSERT_EQ(r.capacity(), 4096u);
    for (std::size_t off : {0u, 1u, 95u, 96u, 97u}) {
      for (std::size_t len : {1u, 2u, 1460u, 4000u - 97u}) {
        Bytes out(len);
        const std::uint32_t s = r.PeekAndSum(off, out);
        const base::ByteView want(data.data() + off, len);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()))
            << headShift << " " << off << " " << len;
        EXPECT_EQ(Finish(s), referenceChecksum(want)) << headShift << " " << off << " " << len;
      }
    }
  }
}

TEST(Ipv6TextTest, FormsOfAddresses) {
  std::uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8};
  a[15] = 1;
  EXPECT_EQ(IpAddr::V6(a).String(), "2001:db8::1");
  EXPECT_EQ((Endpoint{IpAddr::V6(a), 443}).String(), "[2001:db8::1]:443");
  EXPECT_EQ((Endpoint{V4(198, 51, 100, 7), 443}).String(), "198.51.100.7:443");
  std::uint8_t b[16] = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IpAddr::V6(b).String(), "1:0:0:1::1");
}

using IpTest = StackFixture;

TEST_F(IpTest, DropsAreCountedByReason) {
  struct Case {
    const char* name;
    Bytes packet;
    Drop reason;
  };
  Bytes syn = MakeTcp(client, cport, server, sport, 1, 0, kSyn, 65535, "");
  Bytes badTcp = syn;
  badTcp.back() ^= 1;
  Bytes badIp = syn;
  badIp[8] ^= 1;  // TTL changed without the header checksum
  Bytes frag = syn;
  frag[6] = 0x20;  // more fragments
  Store16(&frag[10], 0);
  Store16(&frag[10], Finish(Sum({frag.data(), 20})));
  Bytes shortLen = syn;
  Store16(&shortLen[2], 2000);
  Bytes v5 = syn;
  v5[0] = 0x55;
  Bytes icmp = syn;
  icmp[9] = kProtoIcmp;
  Store16(&icmp[10], 0);
  Store16(&icmp[10], Finish(Sum({icmp.data(), 20})));
  Bytes badUdp = MakeUdp(client, 5353, server, 53, "q");
  badUdp.back() ^= 0x40;
  const Case cases[] = {
      {"tcp checksum", badTcp, Drop::kChecksum},
      {"ip header checksum", badIp, Drop::kChecksum},
      {"tcp fragment", frag, Drop::kFragment},
      {"total length beyond the packet", shortLen, Drop::kMalformed},
      {"version 5", v5, Drop::kMalformed},
      {"empty", Bytes{}, Drop::kMalformed},
      {"header cut", Bytes(syn.begin(), syn.begin() + 30), Drop::kMalformed},
      {"icmp", icmp, Drop::kUnsupported},
      {"udp checksum", badUdp, Drop::kChecksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = stack->counters().drops[std::size_t(c.reason)];
    in(c.packet);
    EXPECT_EQ(stack->counters().drops[std::size_t(c.reason)], before + 1);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(conns.empty());
  }
}

// An IPv6 packet with extension headers inserted before the transport.
Bytes withExtensions(const Bytes& p, const std::vector<std::pair<std::uint8_t, Bytes>>& ext) {
  Bytes out(p.begin(), p.begin() + 40);
  std::uint8_t transport = p[6];
  // The chain: fixed header -> ext[0] -> ... -> transport.
  out[6] = ext.empty() ? transport : ext[0].first;
  for (std::size_t i = 0; i < ext.size(); i++) {
    Bytes h = ext[i].second;
    h[0] = i + 1 < ext.size() ? ext[i + 1].first : transport;
    out.insert(out.end(), h.begin(), h.end());
  }
  out.insert(out.end(), p.begin() + 40, p.end());
  Store16(&out[4], std::uint16_t(out.size() - 40));
  return out;
}

TEST_F(IpTest, Ipv6ExtensionHeadersAreWalked) {
  useIPv6();
  Bytes syn = MakeTcp(client, cport, server, sport, 1, 0, kSyn, 65535, "", {1440, 7, true, {}});
  Bytes hop(8, 0), dst(16, 0);
  dst[1] = 1;  // 16 bytes
  in(withExtensions(syn, {{0, hop}, {60, dst}}));
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(one().tcp.flags, kSyn | kAck);
  // A fragment header: dropped, not answered.
  Bytes frag(8, 0);
  cport++;
  Bytes syn2 = MakeTcp(client, cport, server, sport, 1, 0, kSyn, 65535, "");
  in(withExtensions(syn2, {{0, hop}, {44, frag}}));
  EXPECT_EQ(stack->counters().drops[std::size_t(Drop::kFragment)], 1u);
  EXPECT_EQ(conns.size(), 1u);
  // An extension header longer than the packet.
  Bytes longDst(8, 0);
  longDst[1] = 200;
  in(withExtensions(syn2, {{60, longDst}}));
  EXPECT_EQ(stack->counters().drops[std::size_t(Drop::kMalformed)], 1u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(IpTest, UdpFlowsCarryDatagramsBothWays) {
  in(MakeUdp(client, 5353, server, 53, "query-1"));
  ASSERT_EQ(flows.size(), 1u);
  UdpFlow& f = *flows[0];
  EXPECT_EQ(f.tuple().dst.String(), "198.51.100.7:53");
  in(MakeUdp(client, 5353, server, 53, ""));
  in(MakeUdp(client, 5353, server, 53, "query-3"));
  EXPECT_EQ(flows.size(), 1u);
  EXPECT_EQ(rec.udpReadable, 2);  // for the later datagrams, once per flush
  std::uint8_t buf[100];
  auto n = f.Recv(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, buf + *n), "query-1");
  n = f.Recv(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // A buffer too small takes the first bytes; the length says how long the datagram was.
  n = f.Recv({buf, 3});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(std::string(buf, buf + 3), "que");
  EXPECT_FALSE(f.Recv(buf));
  ASSERT_FALSE(f.Send(base::AsBytes(std::string("answer"))));
  Out a = one();
  EXPECT_EQ(a.ip.src, server);
  EXPECT_EQ(a.ip.dst, client);
  EXPECT_EQ(a.udp.srcPort, 53);
  EXPECT_EQ(a.udp.dstPort, 5353);
  EXPECT_EQ(std::string(a.udp.data.begin(), a.udp.data.end()), "answer");
  // The largest datagram of one packet at MTU 1500 (larger ones: udp_fragment_test.cc).
  EXPECT_FALSE(f.Send(base::AsBytes(std::string(1472, 'x'))));
  EXPECT_EQ(one().udp.data.size(), 1472u);
  f.Close();
  EXPECT_EQ(stack->udpFlows(), 0u);
  // The pair again: a new flow.
  in(MakeUdp(client, 5353, server, 53, "again"));
  EXPECT_EQ(flows.size(), 2u);
}

TEST_F(IpTest, RefusedUdpGetsPortUnreachable) {
  acceptUdp = false;
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
    if (v6) useIPv6();
    Bytes q = MakeUdp(client, 5353, server, 443, "hello");
    in(q);
    Out o = one();
    EXPECT_EQ(o.ip.protocol, v6 ? kProtoIcmp6 : kProtoIcmp);
    EXPECT_EQ(o.ip.src, server);
    EXPECT_EQ(o.ip.dst, client);
    base::ByteView m = o.ip.transport;
    ASSERT_GE(m.size(), 8 + q.size());
    EXPECT_EQ(m[0], v6 ? 1 : 3);
    EXPECT_EQ(m[1], v6 ? 4 : 3);
    std::uint32_t s = v6 ? PseudoHeaderSum(o.ip.src.view(), o.ip.dst.view(), kProtoIcmp6,
                                           std::uint32_t(m.size()))
                         : 0;
    EXPECT_EQ(Finish(Sum(m, s)), 0);
    // The offending packet follows, as it was sent.
    EXPECT_EQ(Bytes(m.begin() + 8, m.end()), q);
    EXPECT_EQ(stack->udpFlows(), 0u);
  }
  // No error for a broadcast.
  Bytes b = MakeUdp(V4(198, 18, 0, 1), 68, V4(255, 255, 255, 255), 67, "dhcp");
  in(b);
  EXPECT_TRUE(drain().empty());
}

TEST_F(IpTest, UdpQueueIsBounded) {
  StackConfig cfg;
  cfg.udpQueueBytes = 4096;
  reset(cfg);
  for (int i = 0; i < 10; i++) in(MakeUdp(client, 5000, server, 9, std::string(1000, 'a')));
  EXPECT_EQ(stack->counters().udpDrops, 6u);
  int n = 0;
  std::uint8_t buf[2000];
  while (flows[0]->Recv(buf)) n++;
  EXPECT_EQ(n, 4);
}

TEST_F(IpTest, ShutdownResetsConnectionsAndEndsFlows) {
  handshake();
  in(MakeUdp(client, 5000, server, 9, "x"));
  stack->Shutdown();
  EXPECT_EQ(one().tcp.flags, kRst);
  EXPECT_EQ(conns[0]->Read({}).status, Io::kReset);
  EXPECT_EQ(flows[0]->Send(base::AsBytes(std::string("y"))).Message(), "udp: flow closed");
  conns[0]->Close();
  flows[0]->Close();
  EXPECT_EQ(stack->tcpConnections(), 0u);
  EXPECT_EQ(stack->udpFlows(), 0u);
}

}  // namespace
}  // namespace mirvak::tun::testing
