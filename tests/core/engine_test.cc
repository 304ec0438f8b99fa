// The engine against a real mirvak-server in this process: lifecycle and status, back-off,
// reconnects, config updates, places, the direct predicate, wake-ups and leaks.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/codec.h"
#include "engine_fixture.h"
#include "tun/device.h"
#include "tun/pair_device.h"

namespace mirvak::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::int64_t msOf(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::vector<std::string> labels(const Status& s) {
  std::vector<std::string> out;
  for (const PathStatus& p : s.Paths) out.push_back(p.Transport);
  return out;
}

TEST(EngineStart, Errors) {
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"server key", [](Options& o) { o.Config.ServerPub = "AAAA"; },
       "config: server key: key must be 32 bytes, got 3"},
      {"client key", [](Options& o) { o.Config.Key = "AAAA"; },
       "config: client key: key must be 32 bytes, got 3"},
      {"transports", [](Options& o) { o.Transports = "udp,carrier-pigeon"; },
       "config: unknown transport \"carrier-pigeon\""},
      {"config transports", [](Options& o) { o.Config.Transports = "quic"; },
       "config: unknown transport \"quic\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Events ev;
    Options o = TestOptions(TestConfig("127.0.0.1:9", "udp"), ev);
    tc.edit(o);
    const int threads = CountThreads();
    auto e = Engine::Start(o);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(), tc.want);
    // Nothing was started: no thread, no event.
    EXPECT_EQ(CountThreads(), threads);
    EXPECT_TRUE(ev.all().empty());
  }
}

TEST(Engine, ConnectingOnOff) {
  ServerThread srv;
  const std::string addr = srv.tcp();
  srv.Stop();  // refused until it starts again

  Events ev;
  Options o = TestOptions(TestConfig(addr, "tcp"), ev);
  o.timing.BackoffUnit = 100ms;
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Engine& e = **started;
  ASSERT_TRUE(ev.wait("connect_fail", 1));
  Status s = e.Status();
  EXPECT_EQ(s.State, "connecting");
  EXPECT_EQ(s.Name, "Test");
  EXPECT_NE(s.Err, "");
  EXPECT_TRUE(s.Paths.empty());
  const std::int64_t since = s.Since;
  EXPECT_GT(since, 1'700'000'000'000);
  // A failed attempt does not change the state.
  ASSERT_EQ(ev.named("start").size(), 1u);
  EXPECT_EQ(ev.named("start")[0].fields.at("transports"), "tcp");

  srv.Start();
  ASSERT_EQ(WaitState(e, "on"), "on");
  // The first acknowledgements count in both directions soon after.
  ASSERT_TRUE(WaitFor([&] {
    s = e.Status();
    return s.Up > 0 && s.Down > 0;
  }));
  EXPECT_EQ(s.State, "on");
  EXPECT_EQ(s.Err, "");
  EXPECT_EQ(labels(s), std::vector<std::string>{"tcp"});
  EXPECT_GE(s.Since, since);
  ASSERT_TRUE(ev.wait("session_up", 1));
  EXPECT_EQ(ev.named("session_up")[0].fields.at("paths"), 1);
  base::json::Value j = StatusJSON(s);
  EXPECT_EQ(j["state"], "on");
  EXPECT_EQ(j["paths"][0]["t"], "tcp");
  EXPECT_FALSE(j.contains("err"));
  EXPECT_EQ(base::json::Encode(j).rfind(R"({"state":"on","since":)", 0), 0u);

  e.Stop();
  s = e.Status();
  EXPECT_EQ(s.State, "off");
  EXPECT_TRUE(s.Paths.empty());
  EXPECT_EQ(base::json::Encode(StatusJSON(s)).find(R"("paths":null)") != std::string::npos, true);
  e.Stop();  // harmless
  EXPECT_EQ(e.Status().State, "off");
  EXPECT_EQ(ev.named("stop").size(), 1u);
  EXPECT_TRUE(EnginePeer::loopGone(e));
  // Everything answers at once after Stop.
  const base::TimePoint t0 = base::Now();
  EXPECT_EQ(EnginePeer::dial(e, "example.com:80"), "loop gone");
  auto acc = e.Account();
  ASSERT_FALSE(acc.ok());
  EXPECT_EQ(acc.error().Message(), "session closed");
  e.NetworkChanged();
  e.SetPlace("x");
  EXPECT_LT(base::Now() - t0, 100ms);
}

// The waits between failed attempts follow b/2 + [0, b) with b = unit × 2^min(n, 5), at most
// 15 units; a server back resets the count.
TEST(Engine, BackoffGrowsAndResets) {
  ServerThread srv;
  Events ev;
  const base::Duration unit = 100ms;
  Options o = TestOptions(TestConfig(srv.tcp(), "tcp"), ev);
  o.timing.BackoffUnit = unit;
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");

  srv.Stop();
  ASSERT_TRUE(ev.wait("session_down", 1));
  ASSERT_TRUE(ev.wait("connect_fail", 5, 10s));
  EXPECT_EQ(e.Status().State, "reconnecting");
  EXPECT_NE(e.Status().Err, "");
  std::vector<Events::Event> fails = ev.named("connect_fail");
  for (std::size_t i = 0; i < 5; i++) {
    EXPECT_EQ(fails[i].fields.at("count"), static_cast<int>(i + 1));
  }
  // The reconnect after the lost session was at once.
  const auto down = ev.named("session_down")[0];
  EXPECT_LT(msOf(fails[0].at - down.at), 200);
  for (std::size_t i = 0; i + 1 < 5; i++) {
    const int n = static_cast<int>(i + 1);
    const base::Duration b = backoffBase(n, unit);
    const std::int64_t attempt = fails[i + 1].fields.at("ms").get<std::int64_t>();
    const std::int64_t wait = msOf(fails[i + 1].at - fails[i].at) - attempt;
    SCOPED_TRACE(::testing::Message() << "after failure " << n << ": waited " << wait << " ms");
    EXPECT_GE(wait, msOf(b / 2) - 2);
    EXPECT_LE(wait, msOf(b * 3 / 2) + 60);
  }
  EXPECT_EQ(msOf(backoffBase(1, 1s)), 2000);
  EXPECT_EQ(msOf(backoffBase(3, 1s)), 8000);
  EXPECT_EQ(msOf(backoffBase(4, 1s)), 15000);
  EXPECT_EQ(msOf(backoffBase(9, 1s)), 15000);
  EXPECT_EQ(msOf(backoffWait(4, 1s, 0.0)), 7500);
  EXPECT_EQ(msOf(backoffWait(2, 1s, 0.999999)), 5999);

  srv.Start();
  ASSERT_EQ(WaitState(e, "on", 5s), "on");
  EXPECT_EQ(e.Status().Err, "");
  const std::size_t before = ev.named("connect_fail").size();
  srv.Stop();
  ASSERT_TRUE(ev.wait("connect_fail", before + 2, 5s));
  fails = ev.named("connect_fail");
  EXPECT_EQ(fails[before].fields.at("count"), 1);
  EXPECT_EQ(fails[before + 1].fields.at("count"), 2);
  const std::int64_t wait = msOf(fails[before + 1].at - fails[before].at);
  EXPECT_GE(wait, msOf(backoffBase(1, unit) / 2) - 2);
  EXPECT_LE(wait, msOf(backoffBase(1, unit) * 3 / 2) + 60);
  e.Stop();
}

TEST(Engine, LostSessionReconnectsAtOnce) {
  ServerThread srv;
  Events ev;
  auto started = Engine::Start(TestOptions(TestConfig(srv.udp(), "udp"), ev));
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");
  srv.Stop();
  srv.Start();
  ASSERT_TRUE(ev.wait("session_up", 2, 5s));
  const auto down = ev.named("session_down");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0].fields.contains("dur_s"));
  // No failed attempt, so no back-off (whose shortest wait is 1 s).
  EXPECT_TRUE(ev.named("connect_fail").empty());
  EXPECT_LT(msOf(ev.named("session_up")[1].at - down[0].at), 1000);
  EXPECT_EQ(WaitState(e, "on"), "on");
  e.Stop();
}

TEST(Engine, NetworkChangedCutsBackoffShort) {
  ServerThread srv;
  const std::string addr = srv.tcp();
  srv.Stop();
  Events ev;
  auto started = Engine::Start(TestOptions(TestConfig(addr, "tcp"), ev));  // real back-off
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_TRUE(ev.wait("connect_fail", 1));
  e.NetworkChanged();
  ASSERT_TRUE(ev.wait("connect_fail", 2, 2s));
  const auto fails = ev.named("connect_fail");
  // The shortest wait after one failure is 1 s; the hint ended it at once, keeping the count.
  EXPECT_LT(msOf(fails[1].at - fails[0].at), 500);
  EXPECT_EQ(fails[1].fields.at("count"), 2);
  e.Stop();
}

TEST(Engine, UpdateConfigMovesPathsInPlace) {
  ServerThread srv;
  Events ev;
  Options o = TestOptions(TestConfig(srv.udp(), "udp"), ev);
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");
  EXPECT_EQ(labels(e.Status()), std::vector<std::string>{"udp"});

  // Different keys and bad lists are refused and change nothing.
  core::Config other = TestConfig(srv.tcp(), "tcp");
  other.Key = OtherKeyText();
  EXPECT_EQ(e.UpdateConfig(other).Message(), "config: new server or client key; reconnect");
  other = TestConfig(srv.tcp(), "tcp");
  other.ServerPub = OtherKeyText();
  EXPECT_EQ(e.UpdateConfig(other).Message(), "config: new server or client key; reconnect");
  other = TestConfig(srv.tcp(), "tcp,smoke");
  EXPECT_EQ(e.UpdateConfig(other).Message(), "config: unknown transport \"smoke\"");
  EXPECT_TRUE(ev.named("config_update").empty());

  core::Config moved = TestConfig(srv.tcp(), "tcp");
  moved.Name = "Moved";
  ASSERT_FALSE(e.UpdateConfig(moved));
  ASSERT_TRUE(WaitFor([&] { return labels(e.Status()) == std::vector<std::string>{"tcp"}; }));
  const Status s = e.Status();
  EXPECT_EQ(s.State, "on");
  EXPECT_EQ(s.Name, "Moved");
  // The same session throughout.
  EXPECT_EQ(ev.named("session_up").size(), 1u);
  EXPECT_TRUE(ev.named("session_down").empty());
  ASSERT_EQ(ev.named("config_update").size(), 1u);
  EXPECT_EQ(ev.named("config_update")[0].fields.at("dials"), 1);
  EXPECT_EQ(ev.named("config_update")[0].fields.at("serial"), 0);
  ASSERT_TRUE(ev.wait("path_up", 2));
  EXPECT_EQ(ev.named("path_up")[1].fields.at("transport"), "tcp");
  e.Stop();
}

TEST(Engine, UpdateConfigWhileConnectingStartsOver) {
  ServerThread srv;
  BlackHole hole(srv.loop());
  Events ev;
  auto started = Engine::Start(TestOptions(TestConfig(hole.addr(), "udp"), ev));
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_TRUE(WaitFor([&] { return hole.packets.load() > 0; }));
  // The attempt towards the black hole would run for the whole handshake time-out (15 s).
  const base::TimePoint t0 = base::Now();
  ASSERT_FALSE(e.UpdateConfig(TestConfig(srv.udp(), "udp")));
  ASSERT_EQ(WaitState(e, "on", 5s), "on");
  EXPECT_LT(base::Now() - t0, 3s);
  EXPECT_TRUE(ev.named("connect_fail").empty());
  e.Stop();
}

TEST(Engine, SetPlaceReconnectsWithTheName) {
  server::Answers answers;
  answers.home = "ir";
  ServerThread srv(answers);
  Events ev;
  Options o = TestOptions(TestConfig(srv.udp(), "udp"), ev);
  o.Place = "ir";
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");
  EXPECT_FALSE(EnginePeer::noV6(e));  // at home

  e.SetPlace("de");  // the server answers {"Current":"de","Home":"ir"}
  ASSERT_TRUE(ev.wait("session_up", 2));
  EXPECT_EQ(ev.named("session_down").size(), 1u);
  ASSERT_EQ(WaitState(e, "on"), "on");
  EXPECT_TRUE(EnginePeer::noV6(e));

  e.SetPlace("de");  // unchanged: nothing happens
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ev.named("session_up").size(), 2u);

  e.SetPlace("ir");
  ASSERT_TRUE(ev.wait("session_up", 3));
  EXPECT_FALSE(EnginePeer::noV6(e));
  e.Stop();
}

TEST(Engine, PlaceAnswers) {
  struct Case {
    const char* name;
    std::string choice;  // the configured place_choice answer
    bool noV6;
  };
  const Case cases[] = {
      {"away", R"({"current":"de","HOME":"ir"})", true},
      {"home", R"({"Current":"ir","Home":"ir","Extra":1})", false},
      {"not json", "surprise", false},
      {"not an object", R"(["de","ir"])", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server::Answers answers;
    answers.byName["place_choice"] = tc.choice;
    ServerThread srv(answers);
    Events ev;
    Options o = TestOptions(TestConfig(srv.udp(), "udp"), ev);
    o.Place = "de";
    auto e = Engine::Start(o);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(WaitState(**e, "on"), "on");
    EXPECT_EQ(EnginePeer::noV6(**e), tc.noV6);
    (*e)->Stop();
  }
}

TEST(Engine, DialWaitsForASession) {
  ServerThread srv;
  Events ev;
  Options o = TestOptions(TestConfig(srv.tcp(), "tcp"), ev);
  o.timing.SessionWait = 1s;
  o.timing.BackoffUnit = 10ms;  // waits of 225 ms at most
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");
  EXPECT_EQ(EnginePeer::dial(e, "127.0.0.1:9"), "");

  srv.Stop();
  ASSERT_TRUE(ev.wait("connect_fail", 1));
  base::TimePoint t0 = base::Now();
  EXPECT_EQ(EnginePeer::dial(e, "127.0.0.1:9"), "no session");
  EXPECT_GE(base::Now() - t0, 990ms);
  EXPECT_EQ(EnginePeer::openFail(e), 1u);

  // A session that comes within the wait serves the waiting dial.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    srv.Start();
  });
  EXPECT_EQ(EnginePeer::dial(e, "127.0.0.1:9"), "");
  later.join();
  EXPECT_EQ(EnginePeer::openFail(e), 1u);
  e.Stop();
  EXPECT_EQ(EnginePeer::dial(e, "127.0.0.1:9"), "loop gone");
}

TEST(Engine, ReconnectingWhileTheSessionHasNoPath) {
  ServerThread srv;
  TCPRelay relay(srv.loop(), srv.tcp());
  Events ev;
  auto started = Engine::Start(TestOptions(TestConfig(relay.addr(), "tcp"), ev));
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");
  relay.Cut();
  // The session lives on (it may resume), but without a path it reports "reconnecting".
  ASSERT_EQ(WaitState(e, "reconnecting"), "reconnecting");
  EXPECT_TRUE(e.Status().Paths.empty());
  EXPECT_TRUE(ev.named("session_down").empty());
  ASSERT_TRUE(ev.wait("path_down", 1));
  relay.Resume();
  e.NetworkChanged();  // the keeper rejoins at once
  ASSERT_EQ(WaitState(e, "on"), "on");
  // Normally the same session takes the new path. Should the server have given the session
  // up meanwhile (seen once under the address sanitizer's slowness), the engine reconnects:
  // then the loss is on record.
  const auto downs = ev.named("session_down");
  EXPECT_EQ(ev.named("session_up").size(), 1u + downs.size());
  for (const auto& d : downs) EXPECT_TRUE(d.fields.contains("err")) << "a session ended without a reason";
  e.Stop();
}

TEST(Engine, DirectPredicate) {
  Events ev;
  Options o = TestOptions(TestConfig("127.0.0.1:9", "tcp"), ev);
  o.timing.BackoffUnit = 1h;
  auto e = Engine::Start(o);
  ASSERT_TRUE(e.ok());
  // 2.57.3.0/24 opens the Iranian list, 2001:678:b0::/46 its IPv6 part.
  const base::Bytes listed = {2, 57, 3, 7};
  const base::Bytes other = {192, 0, 2, 1};
  const base::Bytes listed6 = {0x20, 0x01, 0x06, 0x78, 0x00, 0xb0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const base::Bytes other6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const base::Bytes* addr;
    std::uint16_t port;
    bool iran;
    bool want;
  };
  const Case cases[] = {
      {&other, 5228, false, true},   {&other, 5229, false, true},  {&other6, 5230, false, true},
      {&other, 5227, false, false},  {&other, 5231, true, false},  {&listed, 443, true, true},
      {&listed, 443, false, false},  {&other, 443, true, false},   {&listed6, 443, true, true},
      {&listed6, 443, false, false}, {&other6, 443, true, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(EnginePeer::direct(**e, *tc.addr, tc.port, tc.iran), tc.want)
        << base::HexEncode(*tc.addr) << " port " << tc.port << " iran " << tc.iran;
  }
}

// The engine drives the device from its loop alone (no I/O threads).
std::unique_ptr<tun::Device> pairDevice(int fd) {
  return std::make_unique<tun::testing::PairDevice>(fd, false);
}

std::uint16_t ipChecksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 TCP SYN 10.0.0.1:40000 -> 192.0.2.1:80 (sequence 1000, no options).
base::Bytes synPacket() {
  base::Bytes p = {0x45, 0, 0, 40, 0, 1, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 192, 0, 2, 1,
                   0x9c, 0x40, 0, 80, 0, 0, 0x03, 0xe8, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff,
                   0, 0, 0, 0};
  std::uint16_t c = ipChecksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(c >> 8);
  p[11] = static_cast<std::uint8_t>(c);
  // TCP checksum over the pseudo header (addresses, protocol, length) and the segment.
  base::Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, 0, 20});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  c = ipChecksum(pseudo.data(), pseudo.size());
  p[36] = static_cast<std::uint8_t>(c >> 8);
  p[37] = static_cast<std::uint8_t>(c);
  return p;
}

TEST(Engine, ServeTUN) {
  Events ev;
  Options o = TestOptions(TestConfig("127.0.0.1:9", "tcp"), ev);
  o.timing.BackoffUnit = 1h;
  auto e = Engine::Start(o);
  ASSERT_TRUE(e.ok());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  ASSERT_FALSE((*e)->ServeTUN(pairDevice(fds[0]), 1500));
  int spare[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, spare), 0);
  ::close(spare[1]);
  EXPECT_EQ((*e)->ServeTUN(pairDevice(spare[0]), 1500).Message(),
            "tun: already serving");

  // The stack and its forwarders run on the engine's loop: a SYN to any address is
  // answered as that address (the TCP forwarder takes it and dials the session).
  const base::Bytes sent = synPacket();
  ASSERT_EQ(::send(fds[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  pollfd pfd{fds[1], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  std::uint8_t got[2048];
  const ssize_t n = ::recv(fds[1], got, sizeof got, 0);
  ASSERT_GE(n, 40);
  EXPECT_EQ(got[9], 6);  // TCP
  EXPECT_EQ(base::HexEncode(base::ByteView(got + 12, 8)), "c00002010a000001");
  EXPECT_EQ(got[33], 0x12);  // SYN and ACK
  EXPECT_EQ(base::HexEncode(base::ByteView(got + 28, 4)), "000003e9");  // acknowledges 1000

  // Stop closes the stack and its device.
  (*e)->Stop();
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  EXPECT_EQ(::recv(fds[1], got, sizeof got, 0), 0);
  ::close(fds[1]);
  int late[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, late), 0);
  EXPECT_EQ((*e)->ServeTUN(pairDevice(late[0]), 1500).Message(),
            "session closed");
  ::close(late[1]);
}

// The loop runs only when a timer of the design is due: over 5 s of an idle session and of
// a server that swallows every packet, the handlers that ran stay within a small bound.
TEST(Engine, NeverSpins) {
  {
    ServerThread srv;
    Events ev;
    auto e = Engine::Start(TestOptions(TestConfig(srv.udp(), "udp"), ev));
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(WaitState(**e, "on"), "on");
    std::this_thread::sleep_for(500ms);  // the handshake's stragglers settle
    const std::uint64_t before = EnginePeer::wakeups(**e);
    std::this_thread::sleep_for(5s);
    const std::uint64_t idle = EnginePeer::wakeups(**e) - before;
    // The session's watchdog checks once a second; keep-alives come every 9 to 21 s.
    std::printf("idle session: %llu loop wake-ups in 5 s\n", static_cast<unsigned long long>(idle));
    EXPECT_LE(idle, 40u);
    (*e)->Stop();
  }
  {
    LoopThread loop;
    BlackHole hole(loop);
    Events ev;
    auto e = Engine::Start(TestOptions(TestConfig(hole.addr(), "udp"), ev));
    ASSERT_TRUE(e.ok());
    const std::uint64_t before = EnginePeer::wakeups(**e);
    std::this_thread::sleep_for(5s);
    const std::uint64_t holed = EnginePeer::wakeups(**e) - before;
    // Three UDP flows race (a new one every ~300 ms, then the oldest replaced every ~1 s),
    // each sending message 1 again after 0.5, 1, 2 s (jittered): about 7 flows and 18
    // packets, each flow a dozen handlers or so (measured: about 130).
    std::printf("black hole: %llu loop wake-ups in 5 s, %d packets\n",
                static_cast<unsigned long long>(holed), hole.packets.load());
    EXPECT_LE(holed, 300u);
    EXPECT_LE(hole.packets.load(), 30);
    EXPECT_EQ((*e)->Status().State, "connecting");
    (*e)->Stop();
  }
}

// Hundreds of engines, some stopped while their handshake is in flight, some after their
// session came up, some against a server that never answers: no thread or descriptor stays.
TEST(Engine, StartStopCyclesLeaveNothing) {
  ServerThread srv;
  BlackHole hole(srv.loop());
  const int fds = CountFDs();
  const int threads = CountThreads();
  int on = 0;
  for (int i = 0; i < 300; i++) {
    Events ev;
    core::Config c = TestConfig(srv.udp(), "udp");
    if (i % 3 == 1) c = TestConfig(srv.tcp(), "tcp");
    if (i % 10 == 9) c = TestConfig(hole.addr(), "udp");
    auto e = Engine::Start(TestOptions(c, ev));
    ASSERT_TRUE(e.ok());
    if (i % 4 == 0) {
      if (WaitState(**e, "on", 5s) == "on") on++;
    } else if (i % 4 == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
    }
    (*e)->Stop();
    EXPECT_EQ((*e)->Status().State, "off");
    // The goodbyes went out and every session object was gone before the loop ended; the
    // loop and everything it still held (timers, coroutines) are gone with it.
    EXPECT_TRUE(EnginePeer::drainedInTime(**e)) << "cycle " << i;
    EXPECT_TRUE(EnginePeer::loopGone(**e));
  }
  EXPECT_GE(on, 60);
  // The server's side of those sessions ends with their goodbyes.
  EXPECT_TRUE(WaitFor([&] { return CountFDs() == fds && CountThreads() == threads; }, 5s))
      << "descriptors " << CountFDs() << " (was " << fds << "), threads " << CountThreads()
      << " (was " << threads << ")";
}

}  // namespace
}  // namespace mirvak::core
