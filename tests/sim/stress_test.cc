// Correctness under stress: many concurrent streams in both directions over a lossy,
// reordering path, and a slow reader whose session must stay within its windows and
// budgets. Every stream's bytes are compared with what its writer wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "session/session.h"
#include "session/stream.h"
#include "sim/path.h"
#include "sim/session_driver.h"
#include "sim/simulator.h"
#include "sim/workload.h"

namespace mirvak::sim {
namespace {

using namespace std::chrono_literals;

// The pattern keys of a stream's two directions.
std::uint64_t UpKey(std::uint64_t id) { return 1000 + 2 * id; }
std::uint64_t DownKey(std::uint64_t id) { return 1001 + 2 * id; }

// A client and a server session over one datagram path.
struct Pair {
  Simulator sim;
  std::unique_ptr<DatagramPath> path;
  KeyPair keys;
  std::unique_ptr<SessionDriver> client, server;

  Pair(std::uint64_t seed, const DatagramPathSettings& net, session::Config ccfg,
       session::Config scfg)
      : sim(seed) {
    path = MakeDatagramPath(sim, "udp", net);
    keys = MakeKeys(sim.Rand());
    auto crng = std::make_shared<Random>(sim.NewSeed());
    auto srng = std::make_shared<Random>(sim.NewSeed());
    ccfg.Rand = [crng] { return crng->Unit(); };
    scfg.Rand = [srng] { return srng->Unit(); };
    const std::uint64_t clientWindow =
        ccfg.StreamWindow ? ccfg.StreamWindow : session::kDefaultStreamWindow;
    const std::uint64_t serverWindow =
        scfg.StreamWindow ? scfg.StreamWindow : session::kDefaultStreamWindow;
    client = std::make_unique<SessionDriver>(
        sim, Side::kClient,
        session::Session::newSession(keys.client, true, serverWindow, ccfg, sim.Now()));
    server = std::make_unique<SessionDriver>(
        sim, Side::kServer,
        session::Session::newSession(keys.server, false, clientWindow, scfg, sim.Now()));
    client->Attach(*path, keys.client, false);
    server->Attach(*path, keys.server, false);
  }
};

TEST(StressTest, ThousandStreamsBothWaysArriveIntactThroughLossAndReordering) {
  constexpr int kStreams = 1000;
  constexpr std::uint64_t kSize = 100 * 1024;
  DatagramPathSettings net;
  net.rateBitsPerSecond = Mbps(100);
  net.rtt = 40ms;
  net.loss = 0.05;
  net.reorder = 0.05;
  net.reorderDelay = 8ms;
  net.jitter = 1ms;

  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::unique_ptr<Reader>> readers;
  Simulator* simp = nullptr;
  session::Config scfg;
  scfg.OnStream = [&](std::shared_ptr<session::Stream> st) {
    const std::uint64_t id = st->ID();
    readers.push_back(std::make_unique<Reader>(*simp, st, UpKey(id)));
    writers.push_back(std::make_unique<Writer>(st, DownKey(id), kSize));
    readers.back()->Pump();
    writers.back()->Pump();
  };
  Pair pair(99, net, {}, scfg);
  simp = &pair.sim;
  for (int i = 0; i < kStreams; i++) {
    auto st = pair.client->session().OpenStream("stress:" + std::to_string(i));
    ASSERT_TRUE(st) << st.error().Message();
    const std::uint64_t id = (*st)->ID();
    readers.push_back(std::make_unique<Reader>(pair.sim, *st, DownKey(id)));
    writers.push_back(std::make_unique<Writer>(*st, UpKey(id), kSize));
    writers.back()->Pump();
  }
  pair.client->Service();

  auto allDone = [&] {
    if (readers.size() < 2 * kStreams) return false;
    return std::all_of(readers.begin(), readers.end(),
                       [](const auto& r) { return r->AtEOF() || !r->Error().empty(); });
  };
  const bool finished = pair.sim.RunUntilTrue(allDone, Simulator::Start() + 120s);
  EXPECT_TRUE(finished) << "at " << pair.sim.Elapsed().count() / 1e9 << " s";
  RecordProperty("virtual_ms", static_cast<int>(pair.sim.Elapsed() / 1ms));
  ASSERT_EQ(readers.size(), 2u * kStreams);
  int intact = 0;
  for (const auto& r : readers) {
    EXPECT_EQ(r->Error(), "") << r->stream()->String();
    EXPECT_TRUE(r->AtEOF()) << r->stream()->String();
    EXPECT_EQ(r->Read(), kSize) << r->stream()->String();
    if (r->Error().empty() && r->AtEOF() && r->Read() == kSize) intact++;
  }
  EXPECT_EQ(intact, 2 * kStreams);
  for (const auto& w : writers) EXPECT_TRUE(w->Finished()) << w->Error();
  EXPECT_FALSE(pair.client->session().Done()) << pair.client->session().Err().Message();
  EXPECT_FALSE(pair.server->session().Done()) << pair.server->session().Err().Message();
  // The path really was lossy and reordering in both directions.
  EXPECT_GT(pair.path->Counters(Side::kClient).randomDrops, 1000u);
  EXPECT_GT(pair.path->Counters(Side::kServer).randomDrops, 1000u);
  EXPECT_GT(pair.path->Counters(Side::kServer).reordered, 1000u);
}

// A reader far slower than the link: the receiver holds no more than its windows and its
// receive limit allow and the sender no more than its budget, all the way through. When the
// windows fit in the receive limit every byte arrives; when they oversubscribe it, the limit
// still holds and the streams that would break it are reset with code 3 ("no room").
TEST(StressTest, SlowReaderKeepsMemoryWithinWindowsAndBudgets) {
  struct Case {
    const char* name;
    std::int64_t recvLimit;
    bool allIntact;
  };
  constexpr int kStreams = 4;
  constexpr std::uint64_t kSize = 1024 * 1024;
  constexpr std::uint64_t kWindow = 256 * 1024;
  constexpr std::int64_t kBudget = 512 * 1024;
  const Case cases[] = {
      {"windows fit the receive limit", kStreams * static_cast<std::int64_t>(kWindow), true},
      {"windows oversubscribe the receive limit", 600 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramPathSettings net;
    net.rateBitsPerSecond = Mbps(50);
    net.rtt = 40ms;
    net.loss = 0.01;

    session::Config ccfg;
    ccfg.SessionBuffer = kBudget;
    session::Config scfg;
    scfg.StreamWindow = kWindow;
    scfg.RecvBuffer = c.recvLimit;
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<std::shared_ptr<session::Stream>> clientStreams;
    Simulator* simp = nullptr;
    // Each stream is read at 128 KB/s: the 4 MB take about 8 s, the link could do it in 1.
    scfg.OnStream = [&](std::shared_ptr<session::Stream> st) {
      readers.push_back(std::make_unique<Reader>(*simp, st, UpKey(st->ID()), 128 * 1024));
      readers.back()->Pump();
    };
    Pair pair(5, net, ccfg, scfg);
    simp = &pair.sim;
    std::vector<std::unique_ptr<Writer>> writers;
    for (int i = 0; i < kStreams; i++) {
      auto st = pair.client->session().OpenStream("slow:" + std::to_string(i));
      ASSERT_TRUE(st);
      clientStreams.push_back(*st);
      writers.push_back(std::make_unique<Writer>(*st, UpKey((*st)->ID()), kSize));
      writers.back()->Pump();
    }
    pair.client->Service();

    std::int64_t maxHeld = 0, maxStreamHeld = 0, maxBuffered = 0;
    bool checking = true;
    std::function<void()> check = [&] {
      if (!checking) return;
      session::Session& srv = pair.server->session();
      EXPECT_LE(srv.recvHeld, c.recvLimit);
      maxHeld = std::max(maxHeld, srv.recvHeld);
      for (const auto& r : readers) {
        const std::int64_t held = r->stream()->held();
        EXPECT_LE(held, static_cast<std::int64_t>(kWindow)) << r->stream()->String();
        maxStreamHeld = std::max(maxStreamHeld, held);
      }
      std::int64_t buffered = 0;
      for (const auto& st : clientStreams) {
        buffered += static_cast<std::int64_t>(st->sbufLen());
        EXPECT_LE(st->sbufLen(), session::kMaxUnacked);
      }
      EXPECT_LE(buffered, kBudget);
      EXPECT_GE(pair.client->session().sendBudget.free(), 0);
      maxBuffered = std::max(maxBuffered, buffered);
      pair.sim.After(20ms, check);
    };
    check();
    auto allDone = [&] {
      return readers.size() == kStreams &&
             std::all_of(readers.begin(), readers.end(),
                         [](const auto& r) { return r->AtEOF() || !r->Error().empty(); });
    };
    EXPECT_TRUE(pair.sim.RunUntilTrue(allDone, Simulator::Start() + 60s));
    checking = false;
    ASSERT_EQ(readers.size(), static_cast<std::size_t>(kStreams));
    int intact = 0, noRoom = 0;
    for (const auto& r : readers) {
      if (r->Error().empty() && r->Read() == kSize) intact++;
      auto reset = r->stream()->ResetInfo();
      if (reset && reset->Code == 3 && !reset->Remote) noRoom++;
      // Whatever a stream delivered before it ended matched the writer's bytes.
      EXPECT_EQ(r->Error().find("differs"), std::string::npos) << r->Error();
    }
    if (c.allIntact) {
      EXPECT_EQ(intact, kStreams);
      // The reader set the pace: about 8 s for what the link moves in under one.
      EXPECT_GT(pair.sim.Elapsed(), 7s);
    } else {
      EXPECT_GT(noRoom, 0);
      EXPECT_EQ(intact + noRoom, kStreams);
    }
    // The bounds were reached, not just respected by an idle sender: the receive windows
    // filled up and the budget was in use.
    EXPECT_GT(maxStreamHeld, static_cast<std::int64_t>(kWindow / 2));
    EXPECT_GT(maxBuffered, kBudget / 2);
  }
}

}  // namespace
}  // namespace mirvak::sim
