// The client handshake over loopback against the in-test responder: message 1 retransmitted
// on datagrams and written once on streams, the UDP race's schedule, ClientMulti with dials
// that fail, and handshakes that complete after the race was won ("unused").

#include "session_net/handshake.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "session_net/fault_conn.h"
#include "session/harness.h"
#include "session_net/net_harness.h"
#include "session_net/driver.h"
#include "transport/dialers.h"

namespace mirvak::session {
namespace {

using testing::FaultDialer;
using testing::Pattern;
using testing::Responder;
using testing::RunFor;
using testing::RunTask;
using testing::RunUntil;

struct PathEvent {
  std::string label;
  bool up;
  std::string err;
};

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// The jitter factor is exactly 1 with u = 0.5: timers fire at their nominal times.
Config nominalTimers(base::Duration handshakeTimeout) {
  Config c;
  c.HandshakeTimeout = handshakeTimeout;
  c.Rand = [] { return 0.5; };
  return c;
}

std::shared_ptr<FaultDialer> udpDialer(const Responder& r, int flows = 1) {
  return std::make_shared<FaultDialer>(std::make_shared<transport::UDP>(r.udpAddr()), flows);
}
std::shared_ptr<FaultDialer> tcpDialer(const Responder& r) {
  return std::make_shared<FaultDialer>(std::make_shared<transport::TCP>(r.tcpAddr()));
}
std::shared_ptr<FaultDialer> failingDialer() {
  // Never dialled through: every dial fails first.
  auto d = std::make_shared<FaultDialer>(std::make_shared<transport::TCP>("127.0.0.1:9"));
  d->failDials = true;
  return d;
}

// Every connection a dialer made has been closed.
bool allClosed(const FaultDialer& d) {
  for (const testing::DialRecord& r : *d.dials) {
    if (r.closedAt && *r.closedAt == base::TimePoint{}) return false;
  }
  return true;
}

// The loop, the responders and the client sessions of one test; sessions are closed first.
struct Net {
  Net() = default;
  ~Net() {
    for (auto& d : clients) (void)d->Close();
    RunFor(io, 50ms);
    for (auto& r : servers) r->Close();
    RunFor(io, 20ms);
  }
  Responder& Server(Responder::Options o = {}) {
    servers.push_back(std::make_unique<Responder>(io, std::move(o)));
    return *servers.back();
  }
  base::Result<std::shared_ptr<Driver>> Multi(std::vector<Dial> dials, Config cfg,
                                              base::Duration limit = 20s) {
    auto r = RunTask(io,
                     ClientMulti(Context::Background(io.get_executor()), std::move(dials),
                                 testing::ServerKeys().Public, testing::ClientKeys(), cfg),
                     limit);
    if (!r) return base::Error::New("ClientMulti did not finish");
    if (*r) clients.push_back(**r);
    return std::move(*r);
  }
  base::Result<handshakeResult> Handshake(const transport::Dialer& dialer, Config cfg) {
    hello ch;
    ch.window = kDefaultStreamWindow;
    auto r =
        RunTask(io, clientHandshake(Context::Background(io.get_executor()), dialer,
                                    testing::ServerKeys().Public, testing::ClientKeys(), ch, cfg));
    if (!r) return base::Error::New("handshake did not finish");
    return std::move(*r);
  }
  // One echo round trip of n bytes, compared byte for byte.
  void Echo(const std::shared_ptr<Driver>& d, std::size_t n, std::uint64_t key) {
    auto got = RunTask(io, testing::RoundTrip(d, "echo:1", Pattern(n, key)));
    ASSERT_TRUE(got.has_value()) << "round trip did not finish";
    ASSERT_TRUE(*got) << got->error().Message();
    ASSERT_EQ((*got)->size(), n);
    EXPECT_TRUE(**got == Pattern(n, key)) << "echo came back altered";
  }

  asio::io_context io;
  std::vector<std::unique_ptr<Responder>> servers;
  std::vector<std::shared_ptr<Driver>> clients;
};

// ---- One handshake ----

TEST(Handshake, DatagramRetransmitsMessage1WithDoublingIntervals) {
  struct Case {
    const char* name;
    base::Duration replyDelay;  // zero: the server never answers
    // Nominal send times of message 1 (the interval starts at 500 ms and doubles).
    std::vector<double> sends;
    std::string err;  // empty: the handshake succeeds
  };
  const Case cases[] = {
      {"never answered", 0ms, {0, 0.5, 1.5}, "handshake: context deadline exceeded"},
      {"answered after one retransmission", 700ms, {0, 0.5}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    Responder::Options o;
    o.silent = c.replyDelay == base::Duration(0);
    o.replyDelay = [d = c.replyDelay](int) { return d; };
    Responder& srv = net.Server(std::move(o));
    auto dialer = udpDialer(srv);
    const base::TimePoint t0 = base::Now();
    base::Result<handshakeResult> r = net.Handshake(*dialer, nominalTimers(2s));
    const base::Duration took = base::Now() - t0;
    RunFor(net.io, 100ms);  // anything still on its way arrives
    ASSERT_EQ(srv.udpLog.size(), 1u) << "one flow";
    const auto& copies = srv.udpLog[0].copies;
    ASSERT_EQ(copies.size(), c.sends.size());
    for (std::size_t i = 0; i < copies.size(); i++) {
      EXPECT_NEAR(seconds(copies[i] - copies[0]), c.sends[i], 0.15) << "copy " << i;
    }
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->sh.mode, kModeNew);
      EXPECT_EQ(srv.newSessions, 1);
      (void)r->conn->Close();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_TRUE(ContextEnded(r.error()));
      EXPECT_NEAR(seconds(took), 2.0, 0.2);
      EXPECT_TRUE(allClosed(*dialer)) << "a failed handshake closes its connection";
    }
  }
}

TEST(Handshake, RefusedDatagramsAreRetriedAtTheSamePace) {
  // Nothing listens on the port: every read fails at once with the ICMP refusal, which must
  // not turn the retransmissions into a busy loop.
  Net net;
  std::string addr;
  {
    asio::ip::udp::socket s(net.io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    addr = "127.0.0.1:" + std::to_string(s.local_endpoint().port());
  }
  auto dialer = std::make_shared<FaultDialer>(std::make_shared<transport::UDP>(addr));
  const base::TimePoint t0 = base::Now();
  base::Result<handshakeResult> r = net.Handshake(*dialer, nominalTimers(2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "handshake: context deadline exceeded");
  EXPECT_NEAR(seconds(base::Now() - t0), 2.0, 0.2);
  ASSERT_EQ(dialer->dials->size(), 1u);
  EXPECT_EQ((*dialer->dials)[0].faults->written, 3u) << "message 1 at 0, 0.5 and 1.5 s";
  EXPECT_TRUE(allClosed(*dialer));
}

TEST(Handshake, StreamWritesMessage1Once) {
  Net net;
  Responder::Options o;
  o.silent = true;
  Responder& srv = net.Server(std::move(o));
  auto dialer = tcpDialer(srv);
  const base::TimePoint t0 = base::Now();
  base::Result<handshakeResult> r = net.Handshake(*dialer, nominalTimers(1500ms));
  const base::Duration took = base::Now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(ContextEnded(r.error())) << r.error().Message();
  EXPECT_NEAR(seconds(took), 1.5, 0.2);
  RunFor(net.io, 100ms);
  EXPECT_EQ(srv.tcpMessages, 1) << "message 1 is written exactly once on a stream";
  EXPECT_TRUE(allClosed(*dialer));
}

TEST(Handshake, ServerHelloIsChecked) {
  struct Case {
    const char* name;
    std::uint8_t version;
    std::string err;
  };
  const Case cases[] = {
      {"version 1", 1, "unsupported peer version"},
      {"version 3", 3, "unsupported peer version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    Responder::Options o;
    o.version = c.version;
    Responder& srv = net.Server(std::move(o));
    for (auto dialer : {udpDialer(srv), tcpDialer(srv)}) {
      base::Result<handshakeResult> r = net.Handshake(*dialer, nominalTimers(2s));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      RunFor(net.io, 20ms);
      EXPECT_TRUE(allClosed(*dialer));
    }
  }
}

// ---- The UDP race ----

TEST(Handshake, UDPRaceAddsFlowsThenReplacesTheOldest) {
  Net net;
  Responder::Options o;
  o.silent = true;
  Responder& srv = net.Server(std::move(o));
  auto dialer = udpDialer(srv, 3);
  const base::TimePoint t0 = base::Now();
  base::Result<std::shared_ptr<Driver>> r = net.Multi({{dialer, "udp"}}, nominalTimers(2s));
  const base::Duration took = base::Now() - t0;
  ASSERT_FALSE(r);
  // Attempts at 0, 0.3 and 0.6 s, then one a second; the race ends at the time-out.
  EXPECT_EQ(r.error().Message(), "udp: handshake: no reply on 4 flows: context deadline exceeded");
  EXPECT_NEAR(seconds(took), 2.0, 0.2);
  const std::vector<testing::DialRecord>& dials = *dialer->dials;
  ASSERT_EQ(dials.size(), 4u);
  const double want[] = {0, 0.3, 0.6, 1.6};
  for (std::size_t i = 0; i < dials.size(); i++) {
    EXPECT_NEAR(seconds(dials[i].at - dials[0].at), want[i], 0.15) << "attempt " << i;
  }
  // The fourth start cancelled the oldest live attempt (its connection closed then); the
  // others ran until the race's end.
  ASSERT_TRUE(dials[0].closedAt);
  EXPECT_NEAR(seconds(*dials[0].closedAt - dials[0].at), 1.6, 0.15);
  ASSERT_TRUE(RunUntil(
      net.io, [&] { return allClosed(*dialer); }, 3s));
  for (std::size_t i = 1; i < dials.size(); i++) {
    EXPECT_NEAR(seconds(*dials[i].closedAt - dials[0].at), 2.0, 0.2) << "attempt " << i;
  }
  EXPECT_EQ(srv.udpLog.size(), 4u) << "every attempt is a flow of its own";
}

// ---- ClientMulti ----

TEST(ClientMulti, OneDialFailsTheOtherWins) {
  struct Case {
    const char* name;
    // Options of the server that the failing dial reaches (unused for a dial error).
    bool dialError;
    Responder::Options bad;
  };
  Responder::Options oldVersion;
  oldVersion.version = 3;
  Responder::Options refusing;
  refusing.refuseNew = true;
  refusing.ignoreJoins = true;
  Responder::Options silent;
  silent.silent = true;
  const Case cases[] = {
      {"dial error", true, {}},
      {"old version", false, oldVersion},
      {"refused", false, refusing},
      {"no reply", false, silent},
  };
  for (const Case& c : cases) {
    for (const bool badIsUDP : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (badIsUDP ? " on udp" : " on tcp"));
      std::vector<PathEvent> events;  // outlives the sessions, whose closing reports to it
      Net net;
      Responder& good = net.Server();
      std::shared_ptr<FaultDialer> bad;
      if (c.dialError) {
        bad = failingDialer();
      } else {
        Responder& b = net.Server(c.bad);
        bad = badIsUDP ? udpDialer(b, 1) : tcpDialer(b);
      }
      auto goodDialer = badIsUDP ? tcpDialer(good) : udpDialer(good, 3);
      const std::string goodLabel = badIsUDP ? "tcp" : "udp";
      Config cfg = nominalTimers(1s);
      cfg.OnPath = [&events](std::string_view label, bool up, const base::Error& err) {
        events.push_back({std::string(label), up, err.Message()});
      };
      // The failing dial first: its failure must not end the attempt.
      base::Result<std::shared_ptr<Driver>> r =
          net.Multi({{bad, badIsUDP ? "udp" : "tcp"}, {goodDialer, goodLabel}}, cfg);
      ASSERT_TRUE(r) << r.error().Message();
      std::shared_ptr<Driver> d = *r;
      ASSERT_EQ(d->NumPaths(), 1);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0].label, goodLabel);
      EXPECT_TRUE(events[0].up);
      EXPECT_EQ(good.newSessions, 1);
      net.Echo(d, 200000, 7);
      EXPECT_FALSE(d->Done());
    }
  }
}

TEST(ClientMulti, EveryDialFailingGivesTheJoinedErrors) {
  struct Case {
    const char* name;
    std::function<std::vector<Dial>(Net&)> dials;
    std::string err;
  };
  const Case cases[] = {
      {"no dials", [](Net&) { return std::vector<Dial>{}; }, "no transports"},
      {"a dial without a dialer",
       [](Net&) {
         return std::vector<Dial>{{nullptr, "udp"}};
       },
       "udp: no dialer"},
      {"dial error and old version",
       [](Net& n) {
         Responder::Options o;
         o.version = 1;
         Responder& s = n.Server(std::move(o));
         return std::vector<Dial>{{failingDialer(), "udp"}, {tcpDialer(s), "tcp"}};
       },
       "udp: injected dial failure\ntcp: unsupported peer version"},
      {"dial error and refusal",
       [](Net& n) {
         Responder::Options o;
         o.refuseNew = true;
         Responder& s = n.Server(std::move(o));
         return std::vector<Dial>{{failingDialer(), "tcp"}, {udpDialer(s, 3), "udp"}};
       },
       "tcp: injected dial failure\nudp: server refused a new session"},
      {"no reply after a dial error",
       [](Net& n) {
         Responder::Options o;
         o.silent = true;
         Responder& s = n.Server(std::move(o));
         return std::vector<Dial>{{udpDialer(s, 1), "udp6"}, {failingDialer(), "reality"}};
       },
       "reality: injected dial failure\nudp6: handshake: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    std::vector<Dial> dials = c.dials(net);
    base::Result<std::shared_ptr<Driver>> r = net.Multi(dials, nominalTimers(1s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    // Nothing is left open.
    RunFor(net.io, 50ms);
    for (const Dial& d : dials) {
      if (d.Dialer) {
        EXPECT_TRUE(allClosed(static_cast<FaultDialer&>(*d.Dialer))) << d.Label;
      }
    }
  }
}

TEST(ClientMulti, LateHandshakesAreToldTheyAreUnused) {
  struct Case {
    const char* name;
    bool withTCP;  // a TCP dial that answers at once beside the UDP race
    // Reply delays of the UDP flows, by flow number.
    std::function<base::Duration(int)> udpDelay;
  };
  const Case cases[] = {
      // Flow 0 answers at 0.6 s, flow 1 (started at 0.3 s) at once and wins.
      {"older flow of the same race", false,
       [](int i) { return i == 0 ? base::Duration(600ms) : base::Duration(0); }},
      // The TCP dial wins; the UDP race's first flow still completes.
      {"race of another dial", true, [](int) { return base::Duration(250ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    Responder::Options o;
    o.udpReplyDelay = c.udpDelay;
    o.ignoreJoins = true;  // the session keeps only the winning path
    Responder& srv = net.Server(std::move(o));
    std::vector<Dial> dials;
    if (c.withTCP) dials.push_back({tcpDialer(srv), "tcp"});
    auto udp = udpDialer(srv, 3);
    dials.push_back({udp, "udp"});
    base::Result<std::shared_ptr<Driver>> r = net.Multi(dials, nominalTimers(5s));
    ASSERT_TRUE(r) << r.error().Message();
    std::shared_ptr<Driver> d = *r;
    ASSERT_TRUE(RunUntil(
        net.io, [&] { return srv.ended().size() == 1; }, 3s));
    EXPECT_EQ(srv.ended()[0], "closed by peer: unused");
    EXPECT_EQ(srv.newSessions, 2) << "the winner and the late one";
    // The late flow carried exactly one packet after message 1: CLOSE (code 0, "unused")
    // sealed with its handshake's keys as packet number 0.
    int late = 0;
    for (const Responder::UDPFlow& f : srv.udpLog) {
      if (f.session < 0 || !srv.sessions[static_cast<std::size_t>(f.session)].d->Done()) {
        continue;
      }
      late++;
      ASSERT_EQ(f.after.size(), 1u);
      Decoded dec = Decode(*srv.sessions[static_cast<std::size_t>(f.session)].keys, f.after[0]);
      EXPECT_EQ(dec.pn, 0u);
      ASSERT_EQ(dec.frames.size(), 1u);
      EXPECT_EQ(dec.frames[0].Type, wire::kTypeClose);
      EXPECT_EQ(dec.frames[0].Code, 0u);
      EXPECT_EQ(dec.frames[0].Reason, "unused");
    }
    EXPECT_EQ(late, 1);
    // Its connection was closed (the race's first flow in both cases); the winner's is the
    // session's only path, and it works.
    const std::vector<testing::DialRecord>& recs = *udp->dials;
    ASSERT_TRUE(RunUntil(
        net.io, [&] { return *recs[0].closedAt != base::TimePoint{}; }, 3s));
    if (!c.withTCP) {
      ASSERT_GE(recs.size(), 2u);
      EXPECT_EQ(*recs[1].closedAt, base::TimePoint{}) << "the winner's connection stays open";
    }
    EXPECT_EQ(d->NumPaths(), 1);
    net.Echo(d, 100000, 3);
  }
}

}  // namespace
}  // namespace mirvak::session
