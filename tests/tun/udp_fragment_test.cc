// Datagrams larger than one packet of the MTU, sent by a UDP flow back to the program: the
// stack cuts them into IP fragments. The fragments are checked field by field and joined
// here the way a receiving kernel joins them, and the datagram compared byte for byte.

#include <map>

#include "stack_harness.h"

namespace mirvak::tun::testing {
namespace {

class UdpFragmentTest : public StackFixture {
 protected:
  // The output packets, unparsed.
  std::vector<Bytes> take() {
    std::vector<Bytes> v;
    while (OutPacket* p = stack->Front()) {
      v.emplace_back(p->bytes().begin(), p->bytes().end());
      stack->Pop();
    }
    return v;
  }
  UdpFlow& flow() {
    const std::size_t before = flows.size();
    in(MakeUdp(client, 5353, server, 53, "q"));
    EXPECT_EQ(flows.size(), before + 1);
    return *flows.back();
  }
};

// A datagram joined from its fragments, as RFC 791 / RFC 8200 4.5 receivers do it, with
// every check on the way recorded as a failure of the test.
struct Joined {
  Bytes udp;             // the UDP header and payload
  std::uint32_t id = 0;  // the identification all fragments shared
};

Joined join(const std::vector<Bytes>& frags, bool v6, std::size_t mtu) {
  Joined j;
  std::map<std::size_t, Bytes> parts;
  bool sawLast = false;
  for (std::size_t i = 0; i < frags.size(); i++) {
    const Bytes& p = frags[i];
    SCOPED_TRACE("fragment " + std::to_string(i));
    EXPECT_LE(p.size(), mtu);
    std::size_t off = 0;
    bool more = false;
    std::uint32_t id = 0;
    base::ByteView data;
    if (!v6) {
      EXPECT_EQ(p[0], 0x45);
      EXPECT_EQ(Load16(&p[2]), p.size());
      EXPECT_EQ(Finish(Sum({p.data(), 20})), 0) << "header checksum";
      EXPECT_EQ(p[9], kProtoUdp);
      const std::uint16_t ff = Load16(&p[6]);
      EXPECT_EQ(ff & 0x4000, 0) << "don't-fragment set on a fragment";
      more = (ff & 0x2000) != 0;
      off = std::size_t{ff & 0x1fffu} * 8;
      id = Load16(&p[4]);
      data = base::ByteView(p).subspan(20);
    } else {
      EXPECT_EQ(p[0] >> 4, 6);
      EXPECT_EQ(Load16(&p[4]) + 40u, p.size());
      EXPECT_EQ(p[6], kProtoFragment6);
      EXPECT_EQ(p[40], kProtoUdp);
      const std::uint16_t fo = Load16(&p[42]);
      EXPECT_EQ(fo & 6, 0) << "reserved bits";
      more = (fo & 1) != 0;
      off = fo & 0xfff8u;
      id = Load32(&p[44]);
      data = base::ByteView(p).subspan(48);
    }
    if (i == 0) j.id = id;
    EXPECT_EQ(id, j.id) << "identification differs";
    if (more) {
      EXPECT_EQ(data.size() % 8, 0u) << "a fragment before the last ends off the 8-byte grid";
    }
    EXPECT_EQ(more, i + 1 < frags.size()) << "more-fragments flag";
    if (!more) sawLast = true;
    EXPECT_EQ(parts.count(off), 0u) << "offset repeated";
    parts[off] = Bytes(data.begin(), data.end());
  }
  EXPECT_TRUE(sawLast);
  for (auto& [off, b] : parts) {
    EXPECT_EQ(off, j.udp.size()) << "a hole or an overlap";
    j.udp.insert(j.udp.end(), b.begin(), b.end());
  }
  return j;
}

TEST_F(UdpFragmentTest, LargeDatagramsLeaveAsFragmentsThatJoinToTheDatagram) {
  struct Case {
    const char* name;
    bool v6;
    std::size_t mtu, payload, fragments;
  };
  const std::vector<Case> cases = {
      {"ipv4 one byte over", false, 1500, 1473, 2},  // 1480 + 1 bytes of the datagram
      {"ipv4 dns answer", false, 1500, 4000, 3},
      {"ipv4 largest", false, 1500, 65507, 45},
      {"ipv4 small mtu", false, 1280, 3000, 3},
      {"ipv6 one byte over", true, 1500, 1453, 2},  // 1448 + 13
      {"ipv6 largest", true, 1500, 65527, 46},
      {"ipv6 minimum mtu", true, 1280, 5000, 5},  // 4 x 1232 + 80
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackConfig cfg;
    cfg.mtu = c.mtu;
    reset(cfg);
    useIPv6(c.v6);
    UdpFlow& f = flow();
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); i++) payload[i] = std::uint8_t(i * 7 + i / 251);
    ASSERT_FALSE(f.Send(payload));
    std::vector<Bytes> frags = take();
    ASSERT_EQ(frags.size(), c.fragments);
    for (const Bytes& p : frags) {
      IpPacket ip;
      ASSERT_EQ(ParseIp(p, ip), Drop::kNone);
      EXPECT_TRUE(ip.fragment);
      EXPECT_EQ(ip.src, server);
      EXPECT_EQ(ip.dst, client);
    }
    Joined j = join(frags, c.v6, c.mtu);
    ASSERT_EQ(j.udp.size(), 8 + c.payload);
    // The joined datagram is a valid UDP datagram from the destination, checksum included.
    Bytes whole(IpHeaderSize(c.v6) + j.udp.size());
    WriteIpHeader(whole.data(), server, client, kProtoUdp, j.udp.size());
    std::copy(j.udp.begin(), j.udp.end(), whole.begin() + IpHeaderSize(c.v6));
    IpPacket ip;
    UdpDatagram u;
    ASSERT_EQ(ParseIp(whole, ip), Drop::kNone);
    ASSERT_EQ(ParseUdp(ip, u), Drop::kNone) << "checksum over the whole datagram";
    EXPECT_EQ(u.srcPort, 53);
    EXPECT_EQ(u.dstPort, 5353);
    EXPECT_TRUE(std::equal(u.data.begin(), u.data.end(), payload.begin(), payload.end()));
  }
}

TEST_F(UdpFragmentTest, EachDatagramHasItsOwnIdentification) {
  UdpFlow& f = flow();
  Bytes big(3000, 0x5a);
  ASSERT_FALSE(f.Send(big));
  const Joined a = join(take(), false, 1500);
  ASSERT_FALSE(f.Send(big));
  const Joined b = join(take(), false, 1500);
  EXPECT_EQ(a.udp, b.udp);
  EXPECT_NE(a.id, b.id);
}

TEST_F(UdpFragmentTest, BeyondWhatIpCarriesOrWhatTheQueueHoldsNothingIsSent) {
  UdpFlow& f = flow();
  EXPECT_EQ(f.Send(Bytes(65508)).Message(), "udp: datagram too large");
  EXPECT_TRUE(take().empty());
  // A datagram of 45 fragments into a queue with room for 10: none of them goes.
  StackConfig cfg;
  cfg.outputQueue = 10;
  reset(cfg);
  UdpFlow& g = flow();
  EXPECT_EQ(g.Send(Bytes(65507)).Message(), "udp: queue full");
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(g.Send(Bytes(10000)));  // 7 fragments fit
  EXPECT_EQ(take().size(), 7u);
  useIPv6();
  UdpFlow& h = flow();
  EXPECT_EQ(h.Send(Bytes(65528)).Message(), "udp: datagram too large");
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace mirvak::tun::testing
