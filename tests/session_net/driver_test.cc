// The driver over real loopback sockets: two session cores (client and server role) with
// matching keys, streams echoed byte for byte, the goodbye, and paths lost to read and
// write failures.

#include "session_net/driver.h"

#include <gtest/gtest.h>

#include <ostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "session_net/fault_conn.h"
#include "session/harness.h"
#include "session_net/net_harness.h"
#include "crypto/packet.h"
#include "wire/frame.h"

namespace mirvak::session {
namespace {

using testing::ConnPair;
using testing::Pattern;
using testing::RunFor;
using testing::RunUntil;

struct PathEvent {
  std::string label;
  bool up;
  std::string err;
};

// A client and a server driver over loopback connections added with Link.
struct DriverPair {
  explicit DriverPair(Config ccfg = {}) {
    auto ex = io.get_executor();
    ccfg.OnPath = [this](std::string_view label, bool up, const base::Error& err) {
      events.push_back({std::string(label), up, err.Message()});
    };
    Config scfg;
    scfg.OnStream = [ex](std::shared_ptr<Stream> st) { testing::ServeEcho(ex, std::move(st)); };
    client = Driver::New(
        ex, Session::newSession(keys.client, true, kDefaultStreamWindow, ccfg, base::Now()));
    server = Driver::New(
        ex, Session::newSession(keys.server, false, kDefaultStreamWindow, scfg, base::Now()));
  }
  ~DriverPair() {
    (void)client->Close();
    (void)server->Close();
    testing::RunFor(io, 50ms);
  }
  // Adds a path to both sides; returns the client's path number.
  int Link(ConnPair p, std::string label) {
    const int id = client->AddPath(std::move(p.a), keys.client, label, client->NumPaths() > 0);
    server->AddPath(std::move(p.b), keys.server, label, server->NumPaths() > 0);
    return id;
  }
  // Round trips of `streams` streams of n bytes each at once; true when every one came back
  // intact.
  void Transfer(int streams, std::size_t n) {
    auto results = std::make_shared<std::vector<std::optional<base::Result<base::Bytes>>>>(streams);
    for (int i = 0; i < streams; i++) {
      asio::co_spawn(
          io,
          [d = client, results, i, n]() -> asio::awaitable<void> {
            (*results)[i] =
                co_await testing::RoundTrip(d, "echo:" + std::to_string(i), Pattern(n, i + 1));
          },
          asio::detached);
    }
    ASSERT_TRUE(RunUntil(io, [&] {
      for (auto& r : *results) {
        if (!r) return false;
      }
      return true;
    }));
    for (int i = 0; i < streams; i++) {
      const auto& r = *(*results)[i];
      ASSERT_TRUE(r) << "stream " << i << ": " << r.error().Message();
      ASSERT_EQ(r->size(), n) << "stream " << i;
      EXPECT_TRUE(*r == Pattern(n, i + 1)) << "stream " << i << " came back altered";
    }
  }

  asio::io_context io;
  KeyPairs keys = MakeKeys(3);
  std::shared_ptr<Driver> client, server;
  std::vector<PathEvent> events;
};

struct TransferCase {
  const char* name;
  std::vector<std::string> links;  // "udp" or "tcp"
  Offload offload = Offload::kAll;  // which batches are sealed and opened on the workers
};

// Sets the process's offload mode for a test, and the one before back after it.
struct OffloadMode {
  explicit OffloadMode(Offload m) : was_(CryptoOffload()) { SetCryptoOffload(m); }
  ~OffloadMode() { SetCryptoOffload(was_); }
  Offload was_;
  OffloadMode(const OffloadMode&) = delete;
  OffloadMode& operator=(const OffloadMode&) = delete;
};

// Test names show the case's name, not its bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class DriverTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(DriverTransfer, StreamsComeBackByteForByte) {
  const TransferCase& c = GetParam();
  OffloadMode mode(c.offload);
  DriverPair pr;
  for (const std::string& l : c.links) {
    pr.Link(l == "udp" ? testing::UDPPair(pr.io) : testing::TCPPair(pr.io), l);
  }
  pr.Transfer(3, 1 << 20);
  EXPECT_EQ(pr.client->NumPaths(), static_cast<int>(c.links.size()));
  EXPECT_FALSE(pr.client->Done());
  EXPECT_FALSE(pr.server->Done());
  // Megabytes went each way: with the worker on, full batches were sealed there.
  const std::uint64_t offloaded =
      pr.client->IOStats().Offloaded + pr.server->IOStats().Offloaded;
  if (c.offload == Offload::kAll) {
    EXPECT_GT(offloaded, 0u);
  } else if (c.offload == Offload::kOff) {
    EXPECT_EQ(offloaded, 0u);
  }
  // What the cores counted as sent is what the drivers wrote, to the byte.
  (void)pr.client->Close();
  testing::RunFor(pr.io, 100ms);
  for (auto* d : {pr.client.get(), pr.server.get()}) {
    EXPECT_EQ(d->IOStats().BytesWritten, d->Stats().BytesSent);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DriverTransfer,
                         ::testing::Values(TransferCase{"udp", {"udp"}},
                                           TransferCase{"udp_inline", {"udp"}, Offload::kOff},
                                           TransferCase{"udp_full_jobs", {"udp"}, Offload::kLarge},
                                           TransferCase{"tcp_inline", {"tcp"}, Offload::kOff},
                                           TransferCase{"tcp", {"tcp"}},
                                           TransferCase{"udp_and_tcp", {"udp", "tcp"}},
                                           TransferCase{"two_udp", {"udp", "udp"}}),
                         [](const auto& param) { return std::string(param.param.name); });

// A path that goes while batches of it are with the seal worker: what was in them goes
// out again on the other path, and every stream comes back intact.
TEST(Driver, APathLostWithBatchesOnTheWorkerLeavesTheOthersIntact) {
  OffloadMode mode(Offload::kAll);
  DriverPair pr;
  const int first = pr.Link(testing::UDPPair(pr.io), "udp");
  pr.Link(testing::UDPPair(pr.io), "udp");
  bool failed = false;
  asio::co_spawn(
      pr.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(pr.io);
        while (pr.client->IOStats().Offloaded < 20) {
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        pr.client->connFailed(first, base::Error::New("gone"));
        failed = true;
      },
      asio::detached);
  pr.Transfer(2, 4 << 20);
  EXPECT_TRUE(failed);
  EXPECT_EQ(pr.client->NumPaths(), 1);
  EXPECT_FALSE(pr.client->Done());
}

// The loop and the drivers go away in the middle of a transfer, batches with the worker:
// the worker lets go of them first, and the next session's batches go through it as ever.
TEST(Driver, ALoopThatEndsWithBatchesOnTheWorkerLeavesItWorking) {
  OffloadMode mode(Offload::kAll);
  {
    asio::io_context io;  // goes last, with the coroutines and their batches
    KeyPairs keys = MakeKeys(4);
    auto ex = io.get_executor();
    Config scfg;
    scfg.OnStream = [ex](std::shared_ptr<Stream> st) { testing::ServeEcho(ex, std::move(st)); };
    auto client = Driver::New(
        ex, Session::newSession(keys.client, true, kDefaultStreamWindow, {}, base::Now()));
    auto server = Driver::New(
        ex, Session::newSession(keys.server, false, kDefaultStreamWindow, scfg, base::Now()));
    ConnPair p = testing::UDPPair(io);
    client->AddPath(std::move(p.a), keys.client, "udp", false);
    server->AddPath(std::move(p.b), keys.server, "udp", false);
    for (int i = 0; i < 2; i++) {
      asio::co_spawn(
          io,
          [d = client, i]() -> asio::awaitable<void> {
            (void)co_await testing::RoundTrip(d, "echo:" + std::to_string(i),
                                              Pattern(8 << 20, i + 1));
          },
          asio::detached);
    }
    ASSERT_TRUE(RunUntil(io, [&] { return client->IOStats().Offloaded > 50; }));
    // No Close and no further turn of the loop: everything is torn down as it stands.
    client.reset();
    server.reset();
  }
  DriverPair again;
  again.Link(testing::UDPPair(again.io), "udp");
  again.Transfer(1, 1 << 20);
  EXPECT_GT(again.client->IOStats().Offloaded, 0u);
}

// A session with nothing to send wakes for its keep-alives and for nothing else: once a
// keep-alive is acknowledged, the timer that would have fired for its probe time-out is
// moved on to the next keep-alive, so every round the timer brings sends a packet. The
// keep-alives themselves still go out when due: they keep the session, whose idle time-out
// is a few keep-alive periods, alive. (One path each: with two, a stale-path probe may
// fall due while the other path's keep-alive is in flight and find nothing to copy.)
TEST(Driver, AQuietSessionsTimerFiresOnlyForWhatIsDue) {
  for (const std::vector<std::string>& links : {std::vector<std::string>{"udp"}, {"tcp"}}) {
    SCOPED_TRACE(links[0]);
    Config ccfg;
    ccfg.KeepAlive = 300ms;
    ccfg.IdleTimeout = 1200ms;
    DriverPair pr(ccfg);
    for (const std::string& l : links) {
      pr.Link(l == "udp" ? testing::UDPPair(pr.io) : testing::TCPPair(pr.io), l);
    }
    pr.Transfer(1, 4000);
    testing::RunFor(pr.io, 200ms);  // the transfer's last acknowledgements
    const DriverStats before = pr.client->IOStats();
    testing::RunFor(pr.io, 2s);
    const DriverStats after = pr.client->IOStats();
    const std::uint64_t fires = after.TimerFires - before.TimerFires;
    const std::uint64_t written = after.PacketsWritten - before.PacketsWritten;
    // Keep-alives every 180 to 420 ms on each path.
    EXPECT_GE(written, 2s / 420ms - 1);
    EXPECT_LE(fires, written + 1) << "timer rounds that sent nothing";
    EXPECT_GE(fires, 2s / 420ms - 1) << "the keep-alives come from the timer";
    EXPECT_FALSE(pr.client->Done()) << "lost to the idle time-out";
    EXPECT_EQ(pr.client->NumPaths(), static_cast<int>(links.size()));
  }
}

TEST(Driver, CloseSaysByeOnEveryPathAndClosesTheConnections) {
  DriverPair pr;
  pr.Link(testing::UDPPair(pr.io), "udp");
  pr.Link(testing::TCPPair(pr.io), "tcp");
  pr.Transfer(1, 1000);
  EXPECT_FALSE(pr.client->Close());
  EXPECT_TRUE(pr.client->Done());
  EXPECT_EQ(pr.client->Err().Message(), "session closed");
  ASSERT_TRUE(RunUntil(
      pr.io, [&] { return pr.server->Done(); }, 5s));
  EXPECT_EQ(pr.server->Err().Message(), "closed by peer: bye");
  base::Result<std::shared_ptr<Stream>> st = pr.client->OpenStream("x:1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "session closed");
  EXPECT_FALSE(pr.client->Close()) << "a second Close does nothing";
  // Both paths went down with the closing error.
  int down = 0;
  for (const PathEvent& e : pr.events) down += (!e.up && e.err == "session closed") ? 1 : 0;
  EXPECT_EQ(down, 2);
}

TEST(Driver, ALostConnectionTakesOnlyItsPath) {
  struct Case {
    const char* name;
    bool stream;  // the faulty path is a TCP connection
    // Breaks the path through its faults, or through the far end's socket (farEnd is set
    // for the cases that leave the far end unattached).
    std::function<void(testing::Faults&, transport::NetConn* farEnd)> breakIt;
    std::string reason;
    bool reasonIsSuffix = false;  // the reason names the socket's addresses before this
  };
  // An unattached far end is never read, so it holds unread bytes: closing it makes the
  // kernel reset the connection, while ending its sending direction ends the byte stream.
  const Case cases[] = {
      {"far end of a stream ends it", true,
       [](testing::Faults&, transport::NetConn* far) { ASSERT_FALSE(far->CloseWrite()); },
       "session closed"},
      {"far end of a stream resets it", true,
       [](testing::Faults&, transport::NetConn* far) { (void)far->Close(); },
       ": connection reset by peer", true},
      {"writes fail", false, [](testing::Faults& f, transport::NetConn*) { f.failWrites = true; },
       "injected write failure"},
      {"writes fail on a stream", true,
       [](testing::Faults& f, transport::NetConn*) { f.failWrites = true; },
       "injected write failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverPair pr;
    pr.Link(testing::UDPPair(pr.io), "good");
    auto faults = std::make_shared<testing::Faults>();
    std::unique_ptr<transport::Conn> near, far;
    std::unique_ptr<transport::NetConn> rawFar;
    const bool unattached = c.reason.find("injected") == std::string::npos;
    if (unattached) {
      testing::RawTCPPair p = testing::TCPPairRawFar(pr.io);
      near = std::move(p.a);
      rawFar = std::move(p.b);
    } else {
      ConnPair p = c.stream ? testing::TCPPair(pr.io) : testing::UDPPair(pr.io);
      near = std::move(p.a);
      far = std::move(p.b);
    }
    const int badID = pr.client->AddPath(
        std::make_unique<testing::FaultConn>(std::move(near), faults), pr.keys.client, "bad", true);
    if (far) pr.server->AddPath(std::move(far), pr.keys.server, "bad", true);
    pr.Transfer(1, 100000);
    c.breakIt(*faults, rawFar.get());
    pr.Transfer(2, 300000);
    ASSERT_TRUE(RunUntil(
        pr.io, [&] { return !pr.client->pathLive(badID); }, 5s));
    int downs = 0;
    for (const PathEvent& e : pr.events) {
      if (e.label == "bad" && !e.up) {
        downs++;
        if (c.reasonIsSuffix) {
          EXPECT_TRUE(e.err.size() > c.reason.size() &&
                      e.err.compare(e.err.size() - c.reason.size(), c.reason.size(), c.reason) == 0)
              << e.err;
        } else {
          EXPECT_EQ(e.err, c.reason);
        }
      }
    }
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(pr.client->NumPaths(), 1);
    EXPECT_FALSE(pr.client->Done());
  }
}

TEST(Driver, ASeventhPathTakesThePlaceOfTheQuietestAndAClosedSessionTakesNone) {
  DriverPair pr;
  std::vector<std::shared_ptr<base::TimePoint>> closed;
  std::vector<int> ids;
  std::unique_ptr<transport::Conn> unread;
  for (int i = 0; i < 7; i++) {
    ConnPair p = testing::UDPPair(pr.io);
    auto fc =
        std::make_unique<testing::FaultConn>(std::move(p.a), std::make_shared<testing::Faults>());
    closed.push_back(fc->closedAt);
    ids.push_back(
        pr.client->AddPath(std::move(fc), pr.keys.client, "p" + std::to_string(i), i > 0));
    // The server keeps six paths: its end of the seventh stays open but unread (a closed
    // one would answer the client's packets with port-unreachable errors).
    if (i < 6) {
      pr.server->AddPath(std::move(p.b), pr.keys.server, "p" + std::to_string(i), i > 0);
      pr.Transfer(1, 2000);
    } else {
      unread = std::move(p.b);
    }
  }
  EXPECT_EQ(pr.client->NumPaths(), 6);
  int removed = 0;
  for (const PathEvent& e : pr.events) {
    if (!e.up) {
      removed++;
      EXPECT_EQ(e.err, "too many paths");
    }
  }
  EXPECT_EQ(removed, 1);
  int live = 0;
  for (int id : ids) live += pr.client->pathLive(id) ? 1 : 0;
  EXPECT_EQ(live, 6);
  ASSERT_TRUE(RunUntil(
      pr.io,
      [&] {
        int n = 0;
        for (auto& c : closed) n += (*c != base::TimePoint{}) ? 1 : 0;
        return n == 1;
      },
      3s))
      << "the victim's connection is closed";
  pr.Transfer(2, 200000);

  // Once the session has ended an offered connection is closed and nothing is added.
  EXPECT_FALSE(pr.client->Close());
  ConnPair p = testing::UDPPair(pr.io);
  auto fc =
      std::make_unique<testing::FaultConn>(std::move(p.a), std::make_shared<testing::Faults>());
  std::shared_ptr<base::TimePoint> at = fc->closedAt;
  EXPECT_EQ(pr.client->AddPath(std::move(fc), pr.keys.client, "late", true), -1);
  EXPECT_NE(*at, base::TimePoint{});
}

// Datagrams that arrive together are read in one batch and acknowledged once after it: the
// acknowledgement that falls due at the second of them waits until the whole batch has been
// taken in. A burst of 32 PINGs (each one asks for an acknowledgement) written in one batch
// at a client session gets exactly one ACK back, and it reports all 32. A driver that ran the
// sender between datagrams would answer up to 16 times.
TEST(Driver, ABatchOfDatagramsIsAcknowledgedOnce) {
  asio::io_context io;
  KeyPairs keys = MakeKeys(5);
  auto client = Driver::New(io.get_executor(), Session::newSession(keys.client, true,
                                                                   kDefaultStreamWindow, {},
                                                                   base::Now()));
  ConnPair p = testing::UDPPair(io);
  ASSERT_GE(client->AddPath(std::move(p.a), keys.client, "udp", false), 0);
  transport::Conn& far = *p.b;
  // What the client sends: each packet opened with the peer's keys, ACK-carrying ones kept.
  struct Seen {
    int packets = 0;
    std::vector<std::vector<wire::AckRange>> acks;
  };
  auto seen = std::make_shared<Seen>();
  asio::co_spawn(
      io,
      [&far, seen, k = keys.server]() -> asio::awaitable<void> {
        base::Bytes buf(transport::kUDPReadSize);
        for (;;) {
          base::Result<std::size_t> n = co_await far.ReadPacket(buf);
          if (!n) co_return;
          base::Result<crypto::Opened> o = k->Open(base::MutableByteView(buf.data(), *n));
          if (!o) continue;
          seen->packets++;
          base::Result<std::vector<wire::Frame>> frames = wire::Parse(o->Plaintext);
          if (!frames) continue;
          for (const wire::Frame& f : *frames) {
            if (f.Type == wire::kTypeAck) seen->acks.push_back(f.Ranges);
          }
        }
      },
      asio::detached);
  // The client's opening probe goes out and is read; nothing is owed to anyone yet.
  ASSERT_TRUE(RunUntil(io, [&] { return seen->packets >= 1; }, 5s));
  RunFor(io, 50ms);
  ASSERT_TRUE(seen->acks.empty());

  constexpr int kBurst = 32;
  std::vector<base::Bytes> sealed(kBurst);
  std::vector<base::ByteView> views;
  wire::Frame ping;
  ping.Type = wire::kTypePing;
  for (int i = 0; i < kBurst; i++) {
    base::Bytes plain;
    wire::Append(plain, ping);
    keys.server->Seal(sealed[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i), plain);
    views.push_back(sealed[static_cast<std::size_t>(i)]);
  }
  bool written = false;
  asio::co_spawn(
      io,
      [&far, &views, &written]() -> asio::awaitable<void> {
        transport::BatchResult r = co_await far.WritePackets(views);
        EXPECT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(r.sent, views.size());
        written = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return written && !seen->acks.empty(); }, 5s));
  // Whatever else the client would send, within the ACK delay it sends no second ACK.
  RunFor(io, 100ms);
  ASSERT_EQ(seen->acks.size(), 1u);
  ASSERT_EQ(seen->acks[0].size(), 1u);
  EXPECT_EQ(seen->acks[0][0].Lo, 0u);
  EXPECT_EQ(seen->acks[0][0].Hi, static_cast<std::uint64_t>(kBurst - 1));
  (void)client->Close();
  (void)far.Close();
  RunFor(io, 50ms);
}

}  // namespace
}  // namespace mirvak::session
