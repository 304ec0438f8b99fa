// A client session of several paths over loopback against the in-test responder: ClientMulti
// over a UDP and a TCP dial, the keepers that re-join failed paths, the resume time-out,
// SetDials, a server that has forgotten the session, and a black-holed UDP path under load.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session_net/fault_conn.h"
#include "session_net/net_harness.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "session_net/keeper.h"
#include "session_net/stream_io.h"
#include "transport/dialers.h"

namespace mirvak::session {
namespace {

using namespace std::chrono_literals;
using testing::FaultDialer;
using testing::Faults;
using testing::Pattern;
using testing::Responder;
using testing::RunFor;
using testing::RunTask;
using testing::RunUntil;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

struct PathEvent {
  std::string label;
  bool up;
  std::string err;
  base::TimePoint at;
};

// One client session made by ClientMulti against one responder, with fault-injecting dialers
// for UDP and TCP.
struct Multi {
  explicit Multi(Responder::Options o = {})
      : srv(std::make_unique<Responder>(io, std::move(o))),
        udp(NewUDP()),
        tcp(std::make_shared<FaultDialer>(std::make_shared<transport::TCP>(srv->tcpAddr()))) {
    cfg.OnPath = [this](std::string_view label, bool up, const base::Error& err) {
      events.push_back({std::string(label), up, err.Message(), base::Now()});
    };
  }
  ~Multi() {
    if (d) (void)d->Close();
    RunFor(io, 50ms);
    srv->Close();
    RunFor(io, 20ms);
  }
  std::shared_ptr<FaultDialer> NewUDP(int flows = 1) const {
    return std::make_shared<FaultDialer>(std::make_shared<transport::UDP>(srv->udpAddr()), flows);
  }

  void Start(std::vector<Dial> dials) {
    auto r = RunTask(io, ClientMulti(Context::Background(io.get_executor()), std::move(dials),
                                     testing::ServerKeys().Public, testing::ClientKeys(), cfg));
    ASSERT_TRUE(r.has_value()) << "ClientMulti did not finish";
    ASSERT_TRUE(*r) << r->error().Message();
    d = **r;
  }
  bool WaitPaths(int n, base::Duration limit = 5s) {
    return RunUntil(
        io, [&] { return d->NumPaths() == n; }, limit);
  }
  // How many path events match; an empty err matches any reason.
  int Count(const std::string& label, bool up, const std::string& err = "") const {
    int n = 0;
    for (const PathEvent& e : events) {
      n += (e.label == label && e.up == up && (err.empty() || e.err == err)) ? 1 : 0;
    }
    return n;
  }
  const PathEvent* Last(const std::string& label, bool up) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->label == label && it->up == up) return &*it;
    }
    return nullptr;
  }
  // Labels of the live paths, from the up and down events.
  std::multiset<std::string> Live() const {
    std::multiset<std::string> live;
    for (const PathEvent& e : events) {
      if (e.up) {
        live.insert(e.label);
      } else if (auto it = live.find(e.label); it != live.end()) {
        live.erase(it);
      }
    }
    return live;
  }
  // The faults of the open connection a dialer made last.
  static std::shared_ptr<Faults> Open(const FaultDialer& fd) {
    for (auto it = fd.dials->rbegin(); it != fd.dials->rend(); ++it) {
      if (it->faults && *it->closedAt == base::TimePoint{}) return it->faults;
    }
    return nullptr;
  }
  // Round trips of `streams` streams of n bytes at once, each compared byte for byte.
  void Transfer(int streams, std::size_t n) {
    auto results = std::make_shared<std::vector<std::optional<base::Result<base::Bytes>>>>(streams);
    for (int i = 0; i < streams; i++) {
      asio::co_spawn(
          io,
          [dr = d, results, i, n]() -> asio::awaitable<void> {
            (*results)[i] =
                co_await testing::RoundTrip(dr, "echo:" + std::to_string(i), Pattern(n, 100 + i));
          },
          asio::detached);
    }
    ASSERT_TRUE(RunUntil(io, [&] {
      return std::all_of(results->begin(), results->end(), [](auto& r) { return r.has_value(); });
    }));
    for (int i = 0; i < streams; i++) {
      const auto& r = *(*results)[i];
      ASSERT_TRUE(r) << "stream " << i << ": " << r.error().Message();
      ASSERT_EQ(r->size(), n) << "stream " << i;
      EXPECT_TRUE(*r == Pattern(n, 100 + i)) << "stream " << i << " came back altered";
    }
  }

  std::vector<PathEvent> events;  // declared first: the sessions report to it while closing
  asio::io_context io;
  std::unique_ptr<Responder> srv;
  std::shared_ptr<FaultDialer> udp, tcp;
  Config cfg;
  std::shared_ptr<Driver> d;
};

// ---- ClientMulti with both paths ----

TEST(Multipath, UDPAndTCPPathsCarryStreamsBothWays) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "joined path on the session's keys" : "joined path on its own keys");
    Multi m;
    m.cfg.SharedPathKeys = shared;
    auto udp = m.NewUDP(3);
    ASSERT_NO_FATAL_FAILURE(m.Start({{udp, "udp"}, {m.tcp, "tcp"}}));
    ASSERT_TRUE(m.WaitPaths(2)) << "the other dial's keeper joins at once";
    EXPECT_EQ(m.Live(), (std::multiset<std::string>{"tcp", "udp"}));
    EXPECT_EQ(m.srv->joins, 1);
    EXPECT_EQ(m.d->Stats().Resumes, 1u);
    ASSERT_NO_FATAL_FAILURE(m.Transfer(4, 1 << 20));
    // The server's session has both paths as well.
    int serverPaths = -1;
    for (auto& e : m.srv->sessions) {
      if (!e.d->Done()) serverPaths = e.d->NumPaths();
    }
    EXPECT_EQ(serverPaths, 2);
    EXPECT_FALSE(m.d->Done());
  }
}

// ---- Keepers ----

TEST(Keeper, RejoinsAfterItsPathFails) {
  for (const std::string broken : {"udp", "tcp"}) {
    SCOPED_TRACE(broken);
    Multi m;
    ASSERT_NO_FATAL_FAILURE(m.Start({{m.udp, "udp"}, {m.tcp, "tcp"}}));
    ASSERT_TRUE(m.WaitPaths(2));
    FaultDialer& fd = broken == "udp" ? *m.udp : *m.tcp;
    const std::size_t dialsBefore = fd.dials->size();
    std::shared_ptr<Faults> f = Multi::Open(fd);
    ASSERT_TRUE(f);
    f->failWrites = true;
    m.d->Kick();  // every path probes: the broken one fails its next write
    ASSERT_TRUE(RunUntil(
        m.io, [&] { return m.Count(broken, false) == 1; }, 5s));
    EXPECT_EQ(m.Count(broken, false, "injected write failure"), 1);
    ASSERT_TRUE(RunUntil(
        m.io, [&] { return m.Count(broken, true) == 2; }, 5s))
        << "the keeper joins again";
    EXPECT_EQ(m.d->NumPaths(), 2);
    EXPECT_GT(fd.dials->size(), dialsBefore);
    EXPECT_EQ(m.d->Stats().Resumes, 2u);
    EXPECT_EQ(m.srv->joins, 2);
    ASSERT_NO_FATAL_FAILURE(m.Transfer(2, 300000));
  }
}

TEST(Keeper, ResumeTimeoutEndsASessionWithoutPaths) {
  Multi m;
  m.cfg.ResumeTimeout = 2s;
  ASSERT_NO_FATAL_FAILURE(m.Start({{m.udp, "udp"}, {m.tcp, "tcp"}}));
  ASSERT_TRUE(m.WaitPaths(2));
  m.udp->failDials = m.tcp->failDials = true;
  Multi::Open(*m.udp)->failWrites = true;
  Multi::Open(*m.tcp)->failWrites = true;
  m.d->Kick();
  ASSERT_TRUE(m.WaitPaths(0));
  // Measured from the moment the session lost its last path, not from when the
  // test noticed it: the test's own wake-up comes later and would shave time off.
  const base::TimePoint detached = m.d->detachedAt();
  ASSERT_NE(detached, base::TimePoint{});
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return m.d->Done(); }, 5s));
  const double after = seconds(base::Now() - detached);
  EXPECT_GE(after, 2.0);
  EXPECT_LE(after, 3.3) << "within a second of the limit";
  EXPECT_EQ(m.d->Err().Message(), "could not resume within the resume timeout");
  base::Result<std::shared_ptr<Stream>> st = m.d->OpenStream("x:1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "could not resume within the resume timeout");
  // Meanwhile both keepers kept trying.
  for (const FaultDialer* fd : {m.udp.get(), m.tcp.get()}) {
    int failed = 0;
    for (const auto& rec : *fd->dials) failed += base::Is(rec.err, testing::kInjectedDial) ? 1 : 0;
    EXPECT_GE(failed, 1);
  }
}

TEST(Keeper, SetDialsRetiresDroppedDialsAndJoinsNewOnes) {
  Multi m;
  ASSERT_NO_FATAL_FAILURE(m.Start({{m.udp, "udp"}, {m.tcp, "tcp"}}));
  ASSERT_TRUE(m.WaitPaths(2));

  // One dropped, one added: the dropped dial's path goes (the TCP path is there), the new
  // dial joins at once.
  auto udp6 = m.NewUDP();
  EXPECT_FALSE(m.d->SetDials({{m.tcp, "tcp"}, {udp6, "udp6"}}));
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return m.Count("udp", false) == 1 && m.Count("udp6", true) == 1; }, 5s));
  EXPECT_EQ(m.Count("udp", false, "endpoint dropped from the config"), 1);
  EXPECT_EQ(m.Live(), (std::multiset<std::string>{"tcp", "udp6"}));
  const std::size_t udpDials = m.udp->dials->size();
  RunFor(m.io, 1500ms);
  EXPECT_EQ(m.udp->dials->size(), udpDials) << "a dropped dial is not dialled again";
  EXPECT_EQ(m.d->NumPaths(), 2);

  // Both dropped for one that cannot connect yet: one retired path stays in service until
  // the new dial has joined.
  auto tcp6 = std::make_shared<FaultDialer>(std::make_shared<transport::TCP>(m.srv->tcpAddr()));
  tcp6->failDials = true;
  EXPECT_FALSE(m.d->SetDials({{tcp6, "tcp6"}}));
  RunFor(m.io, 1500ms);
  EXPECT_EQ(m.d->NumPaths(), 1) << "the last path of a dropped dial stays";
  EXPECT_FALSE(m.d->Done());
  tcp6->failDials = false;
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return m.Count("tcp6", true) == 1; }, 5s));
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return m.Live().size() == 1; }, 3s));
  EXPECT_EQ(m.Live(), (std::multiset<std::string>{"tcp6"}));
  EXPECT_EQ(m.Count("tcp", false, "endpoint dropped from the config") +
                m.Count("udp6", false, "endpoint dropped from the config"),
            2);
  ASSERT_NO_FATAL_FAILURE(m.Transfer(1, 100000));

  EXPECT_EQ(m.d->SetDials({}).Message(), "SetDials: no dials");
  EXPECT_EQ(m.d->SetDials({{nullptr, "udp"}}).Message(), "SetDials: no dials");
  ASSERT_FALSE(m.srv->sessions.empty());
  EXPECT_EQ(m.srv->sessions[0].d->SetDials({{m.tcp, "tcp"}}).Message(),
            "SetDials: not a client session");
}

TEST(Keeper, ServerThatForgotTheSessionEndsIt) {
  Multi m;
  ASSERT_NO_FATAL_FAILURE(m.Start({{m.udp, "udp"}, {m.tcp, "tcp"}}));
  ASSERT_TRUE(m.WaitPaths(2));
  m.srv->options().forgetJoins = true;
  const std::size_t before = m.udp->dials->size();
  Multi::Open(*m.udp)->failWrites = true;
  m.d->Kick();
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return m.d->Done(); }, 5s));
  EXPECT_EQ(m.d->Err().Message(), "server does not know this session");
  // The join's connection was closed.
  ASSERT_GT(m.udp->dials->size(), before);
  const testing::DialRecord& join = m.udp->dials->back();
  ASSERT_TRUE(join.closedAt);
  EXPECT_NE(*join.closedAt, base::TimePoint{});
}

TEST(Keeper, JoinRetriesBackOffAndAKickStartsOver) {
  std::vector<std::string> lines;  // outlives the session, which logs while closing
  Multi m;
  m.cfg.Rand = [] { return 0.5; };  // every jittered timer at its nominal time
  m.cfg.Logf = [&lines](std::string_view l) { lines.emplace_back(l); };
  ASSERT_NO_FATAL_FAILURE(m.Start({{m.udp, "udp"}, {m.tcp, "tcp"}}));
  ASSERT_TRUE(m.WaitPaths(2));
  m.udp->failDials = true;
  const std::size_t first = m.udp->dials->size();
  Multi::Open(*m.udp)->failWrites = true;
  m.d->Kick();
  // Seven failures in a row keep the pace at 1 s; then the gaps double: the join's attempts
  // come at 0, 1, ..., 7 s, then 9 s, and the next would be at 13 s.
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return m.udp->dials->size() >= first + 9; }, 11s));
  RunFor(m.io, 1s);
  EXPECT_EQ(m.udp->dials->size(), first + 9) << "no attempt during the back-off";
  // A kick starts an attempt at once and the 1 s pace again.
  m.d->Kick();
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return m.udp->dials->size() >= first + 11; }, 3s));
  const std::vector<testing::DialRecord>& dials = *m.udp->dials;
  const double want[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11};
  for (std::size_t i = 0; i < std::size(want); i++) {
    EXPECT_NEAR(seconds(dials[first + i].at - dials[first].at), want[i], 0.15) << "attempt " << i;
  }
  int logged = 0;
  for (const std::string& l : lines) logged += l == "path udp: injected dial failure" ? 1 : 0;
  EXPECT_GE(logged, 10) << "each failed attempt is logged";
  EXPECT_EQ(m.d->NumPaths(), 1);
  EXPECT_FALSE(m.d->Done());
}

TEST(Keeper, RejoinTimeoutAndBackoff) {
  struct TimeoutCase {
    base::Duration handshake;
    std::optional<base::Duration> srtt;
    base::Duration want;
  };
  const TimeoutCase timeouts[] = {
      {15s, std::nullopt, 5s}, {15s, 100ms, 2s},       {15s, 2s, 5s},
      {15s, 500ms, 3s},        {1s, std::nullopt, 1s}, {1500ms, 2s, 1500ms},
  };
  for (const TimeoutCase& c : timeouts) {
    EXPECT_EQ(rejoinTimeout(c.handshake, c.srtt), c.want)
        << "handshake " << seconds(c.handshake) << " srtt " << (c.srtt ? seconds(*c.srtt) : -1.0);
  }
  const std::pair<int, base::Duration> backoff[] = {
      {0, 1s}, {6, 1s}, {7, 2s}, {8, 4s}, {10, 16s}, {11, 20s}, {40, 20s},
  };
  for (const auto& [f, want] : backoff) EXPECT_EQ(joinBackoff(f), want) << f << " failures";
}

TEST(Keeper, DialKeysTellDialsApart) {
  transport::UDP a("127.0.0.1:1000"), same("127.0.0.1:1000"), other("127.0.0.1:1001"),
      raced("127.0.0.1:1000", "", 5);
  transport::TCP t("127.0.0.1:1000");
  EXPECT_EQ(dialKey(a, "udp"), dialKey(same, "udp"));
  EXPECT_NE(dialKey(a, "udp"), dialKey(a, "udp6"));
  EXPECT_NE(dialKey(a, "udp"), dialKey(other, "udp"));
  EXPECT_NE(dialKey(a, "udp"), dialKey(raced, "udp"));
  EXPECT_NE(dialKey(a, "udp"), dialKey(t, "udp"));
  // Dialers of other types are told apart by identity.
  FaultDialer f1(std::make_shared<transport::UDP>(a)), f2(std::make_shared<transport::UDP>(a));
  EXPECT_EQ(dialKey(f1, "udp"), dialKey(f1, "udp"));
  EXPECT_NE(dialKey(f1, "udp"), dialKey(f2, "udp"));
}

// ---- A black hole under load ----

// A paced writer on one stream and a reader of the echo that notes the longest pause between
// two reads.
struct PacedEcho {
  std::size_t total = 0;
  std::size_t written = 0;
  base::Bytes got;
  bool done = false;
  std::string err;
  base::Duration longestGap{0};
  base::TimePoint longestGapEnd{};
};

asio::awaitable<void> pacedWrite(std::shared_ptr<StreamIO> io, std::shared_ptr<PacedEcho> st,
                                 base::Bytes data, std::size_t chunk, base::Duration pace) {
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    const std::size_t n = std::min(chunk, data.size() - off);
    WriteResult w = co_await io->Write(base::ByteView(data.data() + off, n));
    if (w.err) {
      st->err = "write: " + w.err.Message();
      co_return;
    }
    st->written += n;
    co_await SleepFor(pace);
  }
  (void)io->CloseWrite();
}

asio::awaitable<void> timedRead(std::shared_ptr<StreamIO> io, std::shared_ptr<PacedEcho> st) {
  base::Bytes buf(65536);
  base::TimePoint last{};
  for (;;) {
    base::Result<std::size_t> r = co_await io->Read(buf);
    const base::TimePoint now = base::Now();
    if (!r) {
      if (!base::Is(r.error(), kEOF)) st->err = "read: " + r.error().Message();
      break;
    }
    if (last != base::TimePoint{} && now - last > st->longestGap) {
      st->longestGap = now - last;
      st->longestGapEnd = now;
    }
    last = now;
    st->got.insert(st->got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  st->done = true;
}

TEST(Multipath, BlackHoledUDPPathStallsBrieflyIsDroppedAndRejoins) {
  Multi m;
  // Every UDP connection shares these faults, so joins fall into the hole while it lasts.
  auto hole = std::make_shared<Faults>();
  m.udp->next = hole;
  // The TCP path is the slower one (25 ms more each way into the client), so the sender
  // prefers the UDP path and the hole catches data in flight.
  m.tcp->next = std::make_shared<Faults>();
  m.tcp->next->latency = 25ms;
  ASSERT_NO_FATAL_FAILURE(m.Start({{m.udp, "udp"}, {m.tcp, "tcp"}}));
  ASSERT_TRUE(m.WaitPaths(2));

  // About 4 MB/s for about 3 s: 16 KiB every 4 ms.
  const std::size_t total = 12 << 20;
  const base::Bytes data = Pattern(total, 77);
  auto st = std::make_shared<PacedEcho>();
  st->total = total;
  base::Result<std::shared_ptr<Stream>> s = m.d->OpenStream("echo:hole");
  ASSERT_TRUE(s) << s.error().Message();
  auto sio = std::make_shared<StreamIO>(m.io.get_executor(), *s);
  asio::co_spawn(m.io, pacedWrite(sio, st, data, 16384, 4ms), asio::detached);
  asio::co_spawn(m.io, timedRead(sio, st), asio::detached);

  ASSERT_TRUE(RunUntil(
      m.io, [&] { return st->written >= total / 4; }, 10s));
  const std::uint64_t udpPacketsBefore = hole->read;
  const std::uint64_t udpWritten = hole->written;
  RunFor(m.io, 200ms);
  // The UDP path carries part of the stream when the hole opens.
  EXPECT_GT(hole->written - udpWritten, 20u);
  hole->BlackHole();
  const base::TimePoint holeAt = base::Now();
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return m.Count("udp", false) == 1; }, 6s))
      << "the silent path is removed";
  const base::TimePoint downAt = m.Last("udp", false)->at;
  EXPECT_EQ(m.Last("udp", false)->err, "path silent");
  EXPECT_GE(seconds(downAt - holeAt), 1.9) << "a datagram path's silence limit is 2 s at least";
  EXPECT_LT(seconds(downAt - holeAt), 4.0);
  EXPECT_GT(udpPacketsBefore, 0u) << "the UDP path carried traffic before the hole";

  // The keeper's joins fall into the hole for a second.
  const std::size_t dialsAtDown = m.udp->dials->size();
  const int joinsAtDown = m.srv->joins;
  RunFor(m.io, 1s);
  EXPECT_GT(m.udp->dials->size(), dialsAtDown) << "the keeper tries to join";
  EXPECT_EQ(m.srv->joins, joinsAtDown) << "no join gets through the hole";
  EXPECT_EQ(m.Count("udp", true), 1);

  hole->dropReads = hole->dropWrites = false;
  const base::TimePoint openAt = base::Now();
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return m.Count("udp", true) == 2; }, 6s))
      << "the keeper joins again once the hole is gone";
  EXPECT_LT(seconds(m.Last("udp", true)->at - openAt), 4.0);
  ASSERT_TRUE(RunUntil(
      m.io, [&] { return st->done; }, 20s));
  EXPECT_EQ(st->err, "");
  ASSERT_EQ(st->got.size(), total) << "no byte lost or duplicated";
  EXPECT_TRUE(st->got == data) << "the echo came back altered";
  std::printf(
      "longest pause between reads: %.0f ms; removed %.2f s into the hole; joined again "
      "%.2f s after it closed\n",
      1000 * seconds(st->longestGap), seconds(downAt - holeAt),
      seconds(m.Last("udp", true)->at - openAt));
  EXPECT_LE(st->longestGap, 500ms)
      << "longest pause " << seconds(st->longestGap) << " s, ending "
      << seconds(st->longestGapEnd - holeAt) << " s after the hole opened";
  (void)sio->Close();
}

}  // namespace
}  // namespace mirvak::session
