// The tail of a burst lost on an otherwise idle datagram path: the last data packet, its
// retransmissions, or the acknowledgement of it. Nothing else is in flight behind it, so
// only the probe time-out can recover it; it must, well before the keep-alive that data
// traffic brings after 1 s, and with pacing in quanta (the controller has a rate by then).
// Both ends are tested as the sender: the server runs the same core. And replies in flight
// on a path that the client has dropped, which only time-outs can move to its new path.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "harness.h"

namespace mirvak::session {
namespace {

// Reads everything that has arrived on st into in.
void ReadAll(Stream& st, base::Bytes& in) {
  std::uint8_t buf[16384];
  for (;;) {
    auto r = st.Read(buf);
    if (!r || *r == 0) return;
    in.insert(in.end(), buf, buf + *r);
  }
}

struct TailCase {
  const char* name;
  bool serverSends;  // the burst goes from the server to the client
  int dropData;      // copies of the burst's last bytes lost (the packet, then its resends)
  int dropAcks;      // packets of the receiver lost once it holds the whole burst
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class TailLoss : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailLoss, ProbeTimeoutRecoversTheTailOfABurst) {
  const TailCase c = GetParam();
  // A small stream window caps the warm-up's rate, so that the controllers see their
  // bandwidth stop growing and leave startup: pacing then releases quanta.
  Config cfg;
  cfg.StreamWindow = 64 * 1024;
  Pair pr(cfg, cfg);
  pr.AddLink(false, 10ms);
  auto opened = pr.client->OpenStream("icmp:198.18.1.1");
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Stream> cst = *opened;
  ASSERT_TRUE(cst->Write(base::AsBytes(std::string_view("hi"))).ok());
  ASSERT_TRUE(pr.RunUntil([&] { return !pr.accepted.empty(); }, 1s));
  std::shared_ptr<Stream> sst = pr.accepted[0];
  base::Bytes hi;
  ASSERT_TRUE(pr.RunUntil([&] { ReadAll(*sst, hi); return hi.size() == 2; }, 1s));
  // Round trips that give both ends RTT samples and a delivery rate (so pacing uses quanta).
  // A bulk transfer each way.
  const base::Bytes warm = Pattern(3 << 20, 5);
  std::size_t wc = 0, ws = 0;
  base::Bytes warmC, warmS;
  ASSERT_TRUE(pr.RunUntil(
      [&] {
        if (wc < warm.size()) wc += *cst->Write(base::ByteView(warm).subspan(wc));
        if (ws < warm.size()) ws += *sst->Write(base::ByteView(warm).subspan(ws));
        ReadAll(*cst, warmC);
        ReadAll(*sst, warmS);
        return warmC.size() == warm.size() && warmS.size() == warm.size();
      },
      30s));
  pr.RunFor(300ms);  // idle: everything acknowledged

  Session& sender = c.serverSends ? *pr.server : *pr.client;
  Stream& out = c.serverSends ? *sst : *cst;
  Stream& in = c.serverSends ? *cst : *sst;
  crypto::Keys& senderPeer = c.serverSends ? *pr.keys.client : *pr.keys.server;
  path& sp = SessionPeer::pathAt(sender, 0);
  ASSERT_EQ(sp.inFlight, 0);
  ASSERT_GT(sp.cc->deliveryRate(), 0);
  const int ptosBefore = sp.ptos;

  const base::Bytes burst = Pattern(20000, 99);
  const std::uint64_t end = out.sbase() + burst.size();
  base::Bytes got;
  int dataDropped = 0, acksDropped = 0;
  pr.drop = [&](bool toServer, const base::Bytes& pkt) {
    const bool fromSender = toServer != c.serverSends;
    if (fromSender) {
      if (dataDropped >= c.dropData) return false;
      Decoded d = Decode(senderPeer, pkt);
      for (const wire::Frame& f : d.frames) {
        if (f.Type == wire::kTypeStream && f.Offset + f.Data.size() == end) {
          dataDropped++;
          return true;
        }
      }
      return false;
    }
    ReadAll(in, got);
    if (got.size() == burst.size() && acksDropped < c.dropAcks) {
      acksDropped++;
      return true;
    }
    return false;
  };
  ASSERT_EQ(*out.Write(burst), burst.size());
  const base::TimePoint start = pr.now;
  const bool whole = pr.RunUntil(
      [&] {
        ReadAll(in, got);
        return got.size() == burst.size() && out.sbufLen() == 0;
      },
      5s);
  ASSERT_TRUE(whole) << "received " << got.size() << " of " << burst.size() << ", unacknowledged "
                     << out.sbufLen();
  EXPECT_EQ(got, burst);
  EXPECT_EQ(dataDropped, c.dropData);
  EXPECT_EQ(acksDropped, c.dropAcks);
  // Recovered by time-outs (nothing else was sent that could reveal the loss), within a
  // few backed-off probe time-outs: well before the 1 s keep-alive.
  EXPECT_GE(sp.ptos - ptosBefore, 1);
  EXPECT_LT(pr.now - start, 700ms);
  // The probes' own acknowledgements follow.
  EXPECT_TRUE(pr.RunUntil([&] { return sp.inFlight == 0; }, 1s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailLoss,
    ::testing::Values(TailCase{"client_last_packet", false, 1, 0},
                      TailCase{"client_last_packet_and_resend", false, 2, 0},
                      TailCase{"client_last_packet_three_times", false, 3, 0},
                      TailCase{"client_tail_ack", false, 0, 1},
                      TailCase{"client_tail_ack_twice", false, 0, 2},
                      TailCase{"server_last_packet", true, 1, 0},
                      TailCase{"server_last_packet_and_resend", true, 2, 0},
                      TailCase{"server_last_packet_three_times", true, 3, 0},
                      TailCase{"server_tail_ack", true, 0, 1},
                      TailCase{"server_tail_and_ack", true, 1, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// The client's connection fails in the middle of an echo exchange (a write error, a new
// address): the client drops the path and joins again on a new one, while the server still
// holds the old path, with replies in flight on it, until that falls silent. Every reply
// must still come back, promptly, over the new path.
TEST(TailLoss, RepliesInFlightOnAPathTheClientDroppedComeBackOnItsNewPath) {
  Pair pr({}, {}, 11);
  pr.AddLink(false, 10ms, 0.03);
  auto opened = pr.client->OpenStream("icmp:198.18.1.1");
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Stream> cst = *opened;
  base::Bytes echoed, got;
  auto pump = [&] {
    if (!pr.accepted.empty()) {
      std::size_t before = echoed.size();
      ReadAll(*pr.accepted[0], echoed);
      if (echoed.size() > before) {
        const auto w = pr.accepted[0]->Write(base::ByteView(echoed).subspan(before));
        EXPECT_TRUE(w.ok() && *w == echoed.size() - before);
      }
    }
    ReadAll(*cst, got);
    return false;
  };
  constexpr int kMessages = 100;
  constexpr std::size_t kSize = 64;
  const base::Bytes all = Pattern(kMessages * kSize, 3);
  std::vector<base::TimePoint> sentAt;
  std::size_t seen = 0;  // replies whose latency is counted
  base::Duration worst{0};
  auto note = [&] {
    for (; seen < got.size() / kSize && seen < sentAt.size(); seen++) {
      worst = std::max(worst, pr.now - sentAt[seen]);
    }
  };
  int removals = 0;
  for (int i = 0; i < kMessages; i++) {
    if (i == 30 || i == 60) {
      // Packets still on their way on the old path are lost with it.
      pr.links.back().up = false;
      pr.client->removePath(pr.links.back().cid, base::Error::New("write failed"), pr.now);
      pr.AddLink(false, 10ms, 0.03);
      removals++;
    }
    sentAt.push_back(pr.now);
    ASSERT_EQ(*cst->Write(base::ByteView(all).subspan(i * kSize, kSize)), kSize);
    for (int k = 0; k < 10; k++) {
      pr.RunUntil(pump, 1ms);
      note();
    }
  }
  ASSERT_TRUE(pr.RunUntil([&] { pump(); note(); return got.size() == all.size(); }, 5s))
      << "got " << got.size() / kSize << " of " << kMessages;
  EXPECT_EQ(got, all);
  EXPECT_EQ(removals, 2);
  EXPECT_EQ(pr.client->NumPaths(), 1);
  // Far below the old paths' silence limit (2 s): the server did not wait for it.
  EXPECT_LT(worst, 500ms);
  // The server gives up the old paths once they have been silent for their limit.
  EXPECT_TRUE(pr.RunUntil([&] { pump(); return pr.server->NumPaths() == 1; }, 5s));
}

}  // namespace
}  // namespace mirvak::session
