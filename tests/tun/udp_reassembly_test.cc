// UDP datagrams that a program sends larger than the TUN's MTU arrive as IP fragments, made
// here the way a sending kernel cuts them (in any order, duplicated, overlapping, late);
// the stack joins them and the flow gets the datagram byte for byte, or nothing when the
// fragments are not a sound datagram.

#include <algorithm>
#include <random>

#include "stack_harness.h"

namespace mirvak::tun::testing {
namespace {

// The fragments of packet (one whole IP packet) with `step` data bytes in each but the
// last: IPv4 with MF and offsets, IPv6 with a fragment header.
std::vector<Bytes> fragment(const Bytes& packet, std::size_t step, std::uint32_t id) {
  const bool v6 = (packet[0] >> 4) == 6;
  const std::size_t h = v6 ? 40 : 20;
  const base::ByteView data = base::ByteView(packet).subspan(h);
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < data.size(); off += step) {
    const std::size_t n = std::min(step, data.size() - off);
    const bool more = off + n < data.size();
    Bytes f(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(h));
    if (!v6) {
      Store16(&f[2], std::uint16_t(20 + n));
      Store16(&f[4], std::uint16_t(id));
      Store16(&f[6], std::uint16_t((more ? 0x2000 : 0) | (off / 8)));
      Store16(&f[10], 0);
      Store16(&f[10], Finish(Sum({f.data(), 20})));
    } else {
      Store16(&f[4], std::uint16_t(8 + n));
      const std::uint8_t next = f[6];
      f[6] = 44;
      std::uint8_t fh[8] = {next, 0};
      Store16(fh + 2, std::uint16_t(off | (more ? 1 : 0)));
      Store32(fh + 4, id);
      f.insert(f.end(), fh, fh + 8);
    }
    f.insert(f.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
             data.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(f));
  }
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; i++) s[i] = char((i * 7 + i / 251) & 0xff);
  return s;
}

class UdpReassemblyTest : public StackFixture {
 protected:
  // The datagrams the flows received, in order.
  std::vector<std::string> received() {
    std::vector<std::string> got;
    Bytes buf(65536);
    for (UdpFlow* f : flows) {
      while (auto n = f->Recv(buf)) got.emplace_back(buf.begin(), buf.begin() + long(*n));
    }
    return got;
  }
  const Reassembler& r() { return stack->reassembler(); }
};

TEST_F(UdpReassemblyTest, FragmentsInAnyOrderJoinToTheDatagram) {
  struct Case {
    const char* name;
    bool v6;
    std::size_t size, step;
    int order;  // 0 in order, 1 reversed, 2 shuffled with a duplicate
  };
  const std::vector<Case> cases = {
      {"ipv4 two", false, 1473, 1480, 0},
      {"ipv4 reversed", false, 4000, 1480, 1},
      {"ipv4 largest, shuffled", false, 65507, 1480, 2},
      {"ipv4 small pieces", false, 3000, 64, 2},
      {"ipv6 in order", true, 9000, 1448, 0},
      {"ipv6 largest, shuffled", true, 65527, 1232, 2},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(StackConfig{});
    useIPv6(c.v6);
    const std::string d = pattern(c.size);
    std::vector<Bytes> fr = fragment(MakeUdp(client, 4000, server, 7, d), c.step, 0x1234);
    if (c.order == 1) std::reverse(fr.begin(), fr.end());
    if (c.order == 2) {
      std::shuffle(fr.begin(), fr.end(), rng);
      fr.push_back(fr[fr.size() / 2]);  // a duplicate comes late
      std::swap(fr[fr.size() / 3], fr.back());
    }
    for (const Bytes& f : fr) in(f);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0]->tuple().dst.port, 7);
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], d);
    EXPECT_EQ(r().inProgress(), 0u);
    EXPECT_EQ(r().bytesHeld(), 0u);
  }
}

TEST_F(UdpReassemblyTest, UnsoundFragmentsGiveNothing) {
  const std::string d = pattern(4000);
  const Bytes whole = MakeUdp(client, 4000, server, 7, d);
  auto frags = [&](std::uint32_t id) { return fragment(whole, 1480, id); };
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>()> make;
  };
  const std::vector<Case> cases = {
      {"overlap", [&] {
         auto f = frags(1);
         // The second fragment starts 8 bytes early, over the first one's end.
         auto g = fragment(whole, 1472, 1);
         return std::vector<Bytes>{f[0], g[1], f[2]};
       }},
      {"two different ends", [&] {
         auto f = frags(2);
         auto g = fragment(MakeUdp(client, 4000, server, 7, pattern(3500)), 1480, 2);
         return std::vector<Bytes>{f[0], f[2], g.back(), f[1]};
       }},
      {"middle piece off the 8-byte grid", [&] {
         auto f = frags(3);
         Bytes odd = f[1];
         odd.pop_back();
         Store16(&odd[2], std::uint16_t(odd.size()));
         Store16(&odd[10], 0);
         Store16(&odd[10], Finish(Sum({odd.data(), 20})));
         return std::vector<Bytes>{f[0], odd, f[2]};
       }},
      {"beyond the largest datagram", [&] {
         auto f = frags(4);
         Bytes far = f.back();
         Store16(&far[6], std::uint16_t(65512 / 8));  // ends past 65,515 bytes of data
         Store16(&far[10], 0);
         Store16(&far[10], Finish(Sum({far.data(), 20})));
         return std::vector<Bytes>{f[0], f[1], far};
       }},
      {"a hole", [&] {
         auto f = frags(5);
         return std::vector<Bytes>{f[0], f[2]};
       }},
      {"bad checksum of the whole", [&] {
         auto f = frags(6);
         f[1].back() ^= 1;
         return std::vector<Bytes>{f[0], f[1], f[2]};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(StackConfig{});
    for (const Bytes& f : c.make()) in(f);
    EXPECT_TRUE(received().empty());
  }
  // The counts behind them: three inconsistent, one oversize, one hole still waiting, one
  // joined whose checksum failed.
  reset(StackConfig{});
  for (const Case& c : cases) {
    for (const Bytes& f : c.make()) in(f);
  }
  EXPECT_EQ(r().counters().overlaps, 3u);
  EXPECT_EQ(r().counters().oversize, 1u);
  EXPECT_EQ(r().counters().joined, 1u);
  EXPECT_EQ(stack->counters().drops[std::size_t(Drop::kChecksum)], 1u);
  EXPECT_TRUE(received().empty());
}

TEST_F(UdpReassemblyTest, LateOrTooManyFragmentsAreForgottenWithinBounds) {
  const std::string d = pattern(3000);
  const Bytes whole = MakeUdp(client, 4000, server, 7, d);
  // The first piece, then the rest after the 30 s time-out: nothing.
  auto f = fragment(whole, 1480, 1);
  in(f[0]);
  EXPECT_EQ(r().inProgress(), 1u);
  now += std::chrono::seconds(31);
  in(f[1]);
  in(f[2]);
  EXPECT_TRUE(received().empty());
  EXPECT_GE(r().counters().expired, 1u);
  // Within the time: joined.
  auto g = fragment(whole, 1480, 2);
  in(g[0]);
  now += std::chrono::seconds(29);
  in(g[1]);
  in(g[2]);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], d);
  // A flood of first pieces, each of a datagram of its own, holds at most 64 datagrams and
  // 1 MiB; a datagram completed afterwards still comes through.
  reset(StackConfig{});
  const Bytes big = MakeUdp(client, 4000, server, 7, pattern(60000));
  for (std::uint32_t id = 100; id < 1100; id++) {
    auto h = fragment(big, 1480, id);
    for (std::size_t i = 0; i + 1 < h.size(); i++) in(h[i]);  // never the last
    EXPECT_LE(r().inProgress(), 64u);
    EXPECT_LE(r().bytesHeld(), std::size_t{1} << 20);
  }
  for (const Bytes& p : fragment(whole, 1480, 7)) in(p);
  got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], d);
}

TEST_F(UdpReassemblyTest, AnAtomicFragmentIsTheDatagram) {
  useIPv6();
  const Bytes whole = MakeUdp(client, 4000, server, 7, "atomic");
  auto f = fragment(whole, 4096, 9);  // one fragment: offset 0, no more to come
  ASSERT_EQ(f.size(), 1u);
  in(f[0]);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "atomic");
}

}  // namespace
}  // namespace mirvak::tun::testing
