// Tests of the session driver itself: what a session leaves in its queues reaches the peer,
// and a failing connection is seen by both sessions.
#include <gtest/gtest.h>

#include <memory>

#include "session/session.h"
#include "session/stream.h"
#include "sim/path.h"
#include "sim/session_driver.h"
#include "sim/simulator.h"
#include "sim/workload.h"

namespace mirvak::sim {
namespace {

using namespace std::chrono_literals;

// A client and a server session over a datagram path ("udp") and a stream path ("tcp"),
// with one stream of `size` bytes from client to server.
struct Transfer {
  Simulator sim{3};
  std::unique_ptr<DatagramPath> udp;
  std::unique_ptr<StreamPath> tcp;
  std::unique_ptr<SessionDriver> client, server;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<Reader> reader;

  explicit Transfer(std::uint64_t size, DatagramPathSettings udpNet = {Mbps(20), 0, 40ms},
                    StreamPathSettings tcpNet = {Mbps(20), 30ms, 65536}) {
    udp = MakeDatagramPath(sim, "udp", udpNet);
    tcp = MakeStreamPath(sim, "tcp", tcpNet);
    KeyPair keys = MakeKeys(sim.Rand());
    session::Config scfg;
    scfg.OnStream = [this](std::shared_ptr<session::Stream> st) {
      reader = std::make_unique<Reader>(sim, st, 7);
      reader->Pump();
    };
    const auto w = session::kDefaultStreamWindow;
    client = std::make_unique<SessionDriver>(
        sim, Side::kClient, session::Session::newSession(keys.client, true, w, {}, sim.Now()));
    server = std::make_unique<SessionDriver>(
        sim, Side::kServer, session::Session::newSession(keys.server, false, w, scfg, sim.Now()));
    for (Path* p : std::initializer_list<Path*>{udp.get(), tcp.get()}) {
      client->Attach(*p, keys.client, p != udp.get());
      server->Attach(*p, keys.server, p != udp.get());
    }
    auto st = client->session().OpenStream("test:1");
    EXPECT_TRUE(st);
    writer = std::make_unique<Writer>(*st, 7, size);
    writer->Pump();
    client->Service();
  }
  bool Received(std::uint64_t size, Duration limit = 30s) {
    return sim.RunUntilTrue([&] { return reader && reader->AtEOF(); }, sim.Now() + limit) &&
           reader->Error().empty() && reader->Read() == size;
  }
};

TEST(SessionDriverTest, GoodbyeReachesThePeerOnEveryPath) {
  Transfer run(200'000);
  ASSERT_TRUE(run.Received(200'000));
  const auto udpBefore = run.udp->Counters(Side::kClient).deliveredPackets;
  const auto tcpBefore = run.tcp->Counters(Side::kClient).deliveredPackets;
  EXPECT_FALSE(run.client->session().Close(run.sim.Now()));
  run.client->Service();
  run.sim.RunFor(1s);
  EXPECT_TRUE(run.client->session().Done());
  ASSERT_TRUE(run.server->session().Done());
  EXPECT_EQ(run.server->session().Err().Message(), "closed by peer: bye");
  EXPECT_GT(run.udp->Counters(Side::kClient).deliveredPackets, udpBefore);
  EXPECT_GT(run.tcp->Counters(Side::kClient).deliveredPackets, tcpBefore);
}

// Closing in the middle of a bulk transfer, while the stream connection's send buffer is
// full: the goodbye waits behind what is queued and still reaches the peer, before the
// connection ends.
TEST(SessionDriverTest, GoodbyeWaitsForAFullStreamConnection) {
  Transfer run(50'000'000);
  run.udp->Fail();  // the stream path alone
  run.sim.RunFor(2s);
  ASSERT_FALSE(run.tcp->Writable(Side::kClient)) << "the send buffer is not full";
  EXPECT_FALSE(run.client->session().Close(run.sim.Now()));
  run.client->Service();
  run.sim.RunFor(2s);
  ASSERT_TRUE(run.server->session().Done());
  EXPECT_EQ(run.server->session().Err().Message(), "closed by peer: bye");
}

TEST(SessionDriverTest, FailedConnectionIsRemovedOnBothSidesAndTheStreamCompletes) {
  constexpr std::uint64_t kSize = 4'000'000;
  Transfer run(kSize);
  run.sim.At(Simulator::Start() + 500ms, [&] { run.tcp->Fail(); });
  ASSERT_TRUE(run.Received(kSize)) << (run.reader ? run.reader->Error() : "no stream");
  using Removal = std::pair<std::string, base::Error>;
  for (SessionDriver* d : {run.client.get(), run.server.get()}) {
    ASSERT_EQ(d->Removed().size(), 1u);
    const Removal& r = d->Removed()[0];
    EXPECT_EQ(r.first, "tcp");
    EXPECT_TRUE(base::Is(r.second, kSimPathFailed)) << r.second.Message();
    EXPECT_EQ(d->LivePaths(), std::vector<std::string>{"udp"});
  }
  EXPECT_GT(run.tcp->Counters(Side::kClient).deliveredPackets, 0u);  // it was in use
}

// A lossy datagram path beside a stream path that stalls now and then, each time for less
// than the hedge delay (so no copy of its data goes elsewhere). Every loss leaves a hole in
// the packet numbers that never fills (retransmissions get new numbers), so by the time the
// stalled packets arrive the receiver keeps none of the ranges that old: they must still be
// processed, since the stream path delivers each packet once and its acknowledgements are
// cumulative (a packet dropped there would count as delivered). Every byte arrives, in
// order, and the transfer completes.
TEST(SessionDriverTest, StreamPathPacketsBehindManyHolesAreStillProcessed) {
  constexpr std::uint64_t kSize = 40'000'000;
  DatagramPathSettings lossy;
  lossy.rateBitsPerSecond = Mbps(100);
  lossy.rtt = 100ms;
  lossy.loss = 0.3;
  Transfer run(kSize, lossy, {Mbps(20), 20ms, 65536});
  // Loss is all the detector would see here; it would hold the datagram path's rate down.
  run.client->DisablePolicingDetector();
  run.server->DisablePolicingDetector();
  for (int i = 1; i <= 8; i++) {
    run.sim.At(Simulator::Start() + i * 1s, [&] { run.tcp->StallUntil(run.sim.Now() + 250ms); });
  }
  ASSERT_TRUE(run.Received(kSize, 60s)) << (run.reader ? run.reader->Error() : "no stream")
                                        << ", read " << (run.reader ? run.reader->Read() : 0);
  EXPECT_EQ(run.client->LivePaths(), (std::vector<std::string>{"udp", "tcp"}));
  for (auto& [l, e] : run.client->Removed()) ADD_FAILURE() << "client removed " << l << ": " << e.Message();
  for (auto& [l, e] : run.server->Removed()) ADD_FAILURE() << "server removed " << l << ": " << e.Message();
  EXPECT_GT(run.tcp->Counters(Side::kClient).offeredBytes, kSize / 10);
}

// A core that keeps asking to run again at once (here one whose keep-alive is always due)
// does not make the driver spin with virtual time standing still: the run fails, naming the
// side and the instant, and the driver stops serving that core.
TEST(SessionDriverTest, ACoreThatKeepsAskingToRunAtOnceFailsTheRun) {
  Simulator sim{5};
  auto udp = MakeDatagramPath(sim, "udp", {Mbps(20), 0, 40ms});
  KeyPair keys = MakeKeys(sim.Rand());
  session::Config ccfg;
  ccfg.KeepAlive = -1s;
  const auto w = session::kDefaultStreamWindow;
  SessionDriver client(sim, Side::kClient,
                       session::Session::newSession(keys.client, true, w, ccfg, sim.Now()));
  SessionDriver server(sim, Side::kServer,
                       session::Session::newSession(keys.server, false, w, {}, sim.Now()));
  client.Attach(*udp, keys.client, false);
  server.Attach(*udp, keys.server, false);
  for (int i = 0; i < 100000 && client.Error().empty() && sim.RunNext(); i++) {
  }
  EXPECT_EQ(client.Error(), "client: the session ran 1001 rounds at one instant (0.000000000 s)");
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(sim.Now(), Simulator::Start());
  // Nothing of the failed driver runs any more: the rest of the run plays out without it.
  sim.RunFor(2s);
  EXPECT_EQ(server.Error(), "");
}

}  // namespace
}  // namespace mirvak::sim
