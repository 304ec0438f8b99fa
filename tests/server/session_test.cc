// The server's sessions over loopback: new sessions over UDP and TCP made by ClientMulti,
// joins by identity and secret with or without the path's own keys, joins the server must
// turn away, and spare sessions of a handshake race dropped on "unused".

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>

#include <string>
#include <vector>

#include "crypto/handshake.h"
#include "net_fixture.h"
#include "session/harness.h"
#include "session_net/crypto_worker.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "session_net/hello.h"
#include "transport/dialers.h"
#include "transport/udp_batch.h"

namespace mirvak::server {
namespace {

using namespace testing;

Options echoOptions() {
  Options o = LoopbackOptions();
  o.allowPrivate = true;  // the echo destination is on loopback
  return o;
}

TEST(ServerSession, NewSessionOverEachTransportCarriesStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> dials;
  };
  const Case cases[] = {{"udp", {"udp"}}, {"tcp", {"tcp"}}, {"udp_and_tcp", {"udp", "tcp"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f(echoOptions());
    TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
    std::vector<session::Dial> dials;
    for (const std::string& d : c.dials) dials.push_back(d == "udp" ? f.udpDial() : f.tcpDial());
    auto d = f.Connect(dials);
    ASSERT_TRUE(d);
    // Every further dial's keeper joins at once.
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return d->NumPaths() == static_cast<int>(c.dials.size()); }, 10s));
    EXPECT_EQ(f.srv->Stats().sessions, 1u);
    // A join counts once its first packet has proven it.
    EXPECT_TRUE(RunUntil(
        f.io, [&] { return f.srv->Stats().joins == c.dials.size() - 1; }, 5s));

    const base::Bytes data = Pattern(1 << 20, 7);
    Exchange ex = f.Talk(d, echo.addr(), data);
    EXPECT_EQ(ex.err, "");
    ASSERT_EQ(ex.got.size(), data.size());
    EXPECT_TRUE(ex.got == data) << "echo came back altered";
    ASSERT_EQ(echo.received.size(), 1u);
    EXPECT_TRUE(echo.received[0] == data);
    (void)d->Close();
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return f.srv->Stats().sessions == 0; }, 5s))
        << "the server forgets a session the client closed";
  }
}

// A client session built from one handshake, without keepers, so that the test decides
// which paths it has.
struct ManualClient {
  ManualClient(ServerFixture& f, const session::Dial& dial) : f_(f) {
    cfg = session::withDefaults({});
    session::hello ch;
    ch.window = cfg.StreamWindow;
    auto r = f.Handshake(dial, ch);
    if (!r) {
      ADD_FAILURE() << "new session: " << r.error().Message();
      return;
    }
    sh = r->sh;
    keys = r->keys;
    auto core = session::Session::newSession(keys, true, sh.window, cfg, base::Now());
    core->setIdentity(sh.id, sh.secret);
    d = session::Driver::New(f.io.get_executor(), std::move(core));
    first = d->AddPath(std::move(r->conn), keys, dial.Label, false);
  }
  ~ManualClient() {
    if (d) (void)d->Close();
    RunFor(f_.io, 50ms);
  }
  session::hello joinHello(bool pathKeys) const {
    session::hello jh;
    jh.window = cfg.StreamWindow;
    jh.mode = session::kModeJoin;
    jh.id = sh.id;
    jh.secret = sh.secret;
    jh.pathKeys = pathKeys;
    return jh;
  }

  ServerFixture& f_;
  session::Config cfg;
  session::hello sh;
  std::shared_ptr<crypto::Keys> keys;
  std::shared_ptr<session::Driver> d;
  int first = -1;
};

TEST(ServerSession, JoinedPathCarriesTheSessionWithTheKeysAgreed) {
  struct Case {
    const char* name;
    bool udpJoin;
    bool pathKeys;
  };
  const Case cases[] = {{"udp_own_keys", true, true},
                        {"udp_session_keys", true, false},
                        {"tcp_own_keys", false, true},
                        {"tcp_session_keys", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f(echoOptions());
    TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
    // The first path is TCP: when the client drops it the server sees the end at once.
    ManualClient mc(f, f.tcpDial());
    ASSERT_TRUE(mc.d);
    EXPECT_EQ(mc.sh.mode, session::kModeNew);
    EXPECT_NE(mc.sh.window, 0u);

    session::Dial jd = c.udpJoin ? f.udpDial() : f.tcpDial();
    auto j = f.Handshake(jd, mc.joinHello(c.pathKeys));
    ASSERT_TRUE(j) << j.error().Message();
    EXPECT_EQ(j->sh.mode, session::kModeJoin);
    EXPECT_EQ(j->sh.pathKeys, c.pathKeys) << "the server says which keys the path keeps";
    const int joined =
        mc.d->AddPath(std::move(j->conn), c.pathKeys ? j->keys : mc.keys, jd.Label, true);
    ASSERT_GE(joined, 0);
    EXPECT_TRUE(RunUntil(
        f.io, [&] { return f.srv->Stats().joins == 1; }, 5s));
    EXPECT_EQ(f.srv->Stats().sessions, 1u);

    // Only the joined path is left: every byte now travels on it, sealed with the keys the
    // two sides agreed on.
    mc.d->connFailed(mc.first, base::Error::New("dropped by the test"));
    ASSERT_EQ(mc.d->NumPaths(), 1);
    const base::Bytes data = Pattern(300000, 11);
    Exchange ex = f.Talk(mc.d, echo.addr(), data);
    EXPECT_EQ(ex.err, "");
    EXPECT_TRUE(ex.got == data) << "got " << ex.got.size() << " bytes";
    EXPECT_FALSE(mc.d->Done());
    EXPECT_EQ(mc.d->NumPaths(), 1);
  }
}

TEST(ServerSession, JoinsNamingNoKnownSessionAreAnsweredWithMode0) {
  struct Case {
    const char* name;
    bool udp;
    std::function<void(session::hello&)> spoil;
    bool otherClient;
  };
  const Case cases[] = {
      {"unknown identity", true, [](session::hello& h) { h.id[0] ^= 1; }, false},
      {"wrong secret", true, [](session::hello& h) { h.secret[31] ^= 0x80; }, false},
      {"wrong secret over tcp", false, [](session::hello& h) { h.secret[0] ^= 1; }, false},
      {"another client's key", true, [](session::hello&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f(echoOptions());
    ManualClient mc(f, f.udpDial());
    ASSERT_TRUE(mc.d);
    session::hello jh = mc.joinHello(true);
    c.spoil(jh);
    const crypto::KeyPair other = OtherClientKeys();
    auto j = f.Handshake(c.udp ? f.udpDial() : f.tcpDial(), jh, c.otherClient ? &other : nullptr);
    ASSERT_TRUE(j) << j.error().Message();
    EXPECT_EQ(j->sh.mode, session::kModeNew) << "mode 0: the server does not know the session";
    EXPECT_EQ(j->sh.id, (std::array<std::uint8_t, session::kSessionIDSize>{}))
        << "no identity is handed out with the refusal";
    (void)j->conn->Close();
    RunFor(f.io, 100ms);
    EXPECT_EQ(f.srv->Stats().joins, 0u);
    EXPECT_EQ(f.srv->Stats().sessions, 1u) << "a refused join creates nothing";
    EXPECT_FALSE(mc.d->Done()) << "the real session is untouched";
    EXPECT_EQ(mc.d->NumPaths(), 1);
  }
}

TEST(ServerSession, SpareSessionIsDroppedOnUnused) {
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    ServerFixture f(echoOptions());
    session::hello ch;
    ch.window = session::kDefaultStreamWindow;
    auto r = f.Handshake(udp ? f.udpDial() : f.tcpDial(), ch);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->sh.mode, session::kModeNew);
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return f.srv->Stats().sessions == 1; }, 2s));
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        f.io,
        [&, done]() -> asio::awaitable<void> {
          co_await session::closeUnused(std::move(r->conn), *r->keys);
          *done = true;
        },
        asio::detached);
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return *done && f.srv->Stats().sessions == 0; }, 5s))
        << "the spare session is gone";
    bool logged = false;
    for (const std::string& l : f.logs) {
      logged |= l.find("ended: closed by peer: unused") != std::string::npos;
    }
    EXPECT_TRUE(logged) << "the session ended because of the client's CLOSE";
  }
}

TEST(ServerSession, RacedUDPFlowsLeaveOneSession) {
  ServerFixture f(echoOptions());
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  auto d = f.Connect({f.udpDial(3), f.tcpDial()});
  ASSERT_TRUE(d);
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return d->NumPaths() == 2; }, 10s));
  // Spare handshakes of the race were told "unused"; within the race's linger time only the
  // session in use is left.
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return f.srv->Stats().sessions == 1; }, 5s));
  const base::Bytes data = Pattern(100000, 3);
  Exchange ex = f.Talk(d, echo.addr(), data);
  EXPECT_TRUE(ex.got == data);
  (void)d->Close();
}

}  // namespace
}  // namespace mirvak::server

namespace mirvak::server {
namespace {

using namespace testing;

TEST(ServerSession, ServerMayBeDroppedRightAfterClose) {
  ServerFixture f(echoOptions());
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  auto d = f.Connect({f.udpDial(), f.tcpDial()});
  ASSERT_TRUE(d);
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return d->NumPaths() == 2; }, 10s));
  // A stream in flight, and a TCP connection whose handshake has not come yet.
  auto st = d->OpenStream(echo.addr());
  ASSERT_TRUE(st);
  asio::ip::tcp::socket idle(f.io);
  idle.connect(asio::ip::tcp::endpoint(
      asio::ip::make_address("127.0.0.1"),
      static_cast<std::uint16_t>(std::stoi(f.tcpAddr().substr(f.tcpAddr().rfind(':') + 1)))));
  RunFor(f.io, 100ms);
  f.srv->Close();
  f.srv.reset();
  // Whatever the server's coroutines still do after this must not touch the server.
  RunFor(f.io, 2s);
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return d->Done(); }, 5s));
  EXPECT_EQ(d->Err().Message(), "closed by peer: bye");
  asio::error_code ec;
  base::Bytes b(1);
  idle.read_some(asio::buffer(b), ec);
  EXPECT_TRUE(ec) << "the pending connection was closed";
}

}  // namespace
}  // namespace mirvak::server

namespace mirvak::server {
namespace {

using namespace testing;

TEST(ServerSession, PathlessSessionWaitsForAJoinThenTimesOut) {
  Options o = echoOptions();
  o.resumeTimeout = 1500ms;
  ServerFixture f(o);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  ManualClient mc(f, f.tcpDial());
  ASSERT_TRUE(mc.d);
  EXPECT_EQ(f.Talk(mc.d, echo.addr(), Pattern(1000, 1)).got, Pattern(1000, 1));

  // The only path fails; a join within the resume time takes the session up again.
  mc.d->connFailed(mc.first, base::Error::New("network lost"));
  RunFor(f.io, 700ms);
  EXPECT_EQ(f.srv->Stats().sessions, 1u) << "the session waits for its client";
  auto j = f.Handshake(f.tcpDial(), mc.joinHello(true));
  ASSERT_TRUE(j) << j.error().Message();
  ASSERT_EQ(j->sh.mode, session::kModeJoin);
  const int joined = mc.d->AddPath(std::move(j->conn), j->keys, "tcp", true);
  ASSERT_GE(joined, 0);
  RunFor(f.io, 1200ms);  // past the resume time counted from the failure
  const base::Bytes data = Pattern(200000, 2);
  Exchange ex = f.Talk(mc.d, echo.addr(), data);
  EXPECT_TRUE(ex.got == data) << "the resumed session carries streams";
  EXPECT_EQ(f.srv->Stats().sessions, 1u);

  // Without a join the session ends once the resume time has passed.
  mc.d->connFailed(joined, base::Error::New("network lost"));
  const base::TimePoint lost = base::Now();
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return f.srv->Stats().sessions == 0; }, 5s));
  EXPECT_GE(base::Now() - lost, 1400ms) << "not before the resume time";
  bool logged = false;
  for (const std::string& l : f.logs) {
    logged |= l.find("ended: could not resume within the resume timeout") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(ServerSession, RepeatedMessage1GetsTheSameReply) {
  ServerFixture f(echoOptions());
  session::hello ch;
  ch.window = session::kDefaultStreamWindow;
  const crypto::KeyPair ck = session::testing::ClientKeys();
  auto start = crypto::NewClientHandshake(ck.Private, ck.Public, f.srv->options().key.Public,
                                          session::encode(ch, false));
  ASSERT_TRUE(start);
  asio::ip::udp::socket s(f.io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const std::string a = f.udpAddr();
  const asio::ip::udp::endpoint to(
      asio::ip::make_address(a.substr(0, a.rfind(':'))),
      static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
  // Everything that arrives on the client's socket, in order.
  auto got = std::make_shared<std::vector<base::Bytes>>();
  auto buf = std::make_shared<base::Bytes>(2048);
  std::function<void()> receive = [&s, got, buf, &receive] {
    s.async_receive(asio::buffer(*buf), [got, buf, &receive](asio::error_code ec, std::size_t n) {
      if (ec) return;
      got->emplace_back(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(n));
      receive();
    });
  };
  receive();
  s.send_to(asio::buffer(start->message), to);
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return !got->empty(); }, 2s));
  const base::Bytes reply = got->front();
  // The reply was "lost": the client sends the same message 1 again.
  s.send_to(asio::buffer(start->message), to);
  RunFor(f.io, 300ms);
  s.close();
  RunFor(f.io, 10ms);
  int same = 0;
  for (const base::Bytes& b : *got) same += b == reply ? 1 : 0;
  EXPECT_EQ(same, 2) << "a lost reply is sent again, byte for byte";
  EXPECT_EQ(f.srv->Stats().sessions, 1u) << "and no second session is made";
  EXPECT_TRUE(start->hs.Finish(reply));
}

TEST(ServerSession, IPv6Listeners) {
  {
    asio::io_context probe;
    asio::error_code ec;
    asio::ip::udp::socket s(probe);
    s.open(asio::ip::udp::v6(), ec);
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  Options o = echoOptions();
  o.udp = {"[::1]:0"};
  o.tcp = {"[::1]:0"};
  ServerFixture f(o);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  EXPECT_EQ(f.udpAddr().rfind("[::1]:", 0), 0u) << f.udpAddr();
  auto d = f.Connect({f.udpDial(), f.tcpDial()});
  ASSERT_TRUE(d);
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return d->NumPaths() == 2; }, 10s));
  const base::Bytes data = Pattern(100000, 6);
  EXPECT_TRUE(f.Talk(d, echo.addr(), data).got == data);
  bool labelled = false;
  for (const std::string& l : f.logs) labelled |= l.find("(udp6)") != std::string::npos;
  EXPECT_TRUE(labelled) << "IPv6 paths are labelled as such";
  (void)d->Close();
}

}  // namespace
}  // namespace mirvak::server

namespace mirvak::server {
namespace {

using namespace testing;

TEST(ServerSession, ListensOnEveryAddressForAPortAlone) {
  Options o = echoOptions();
  o.udp = {":0"};
  o.tcp = {":0"};
  ServerFixture f(o);
  ASSERT_TRUE(f.srv);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  // An IPv4 client reaches the listeners through the loopback address.
  auto port = [](const std::string& a) { return a.substr(a.rfind(':') + 1); };
  session::Dial u{std::make_shared<transport::UDP>("127.0.0.1:" + port(f.udpAddr()), "", 1), "udp"};
  session::Dial t{std::make_shared<transport::TCP>("127.0.0.1:" + port(f.tcpAddr())), "tcp"};
  // A client that sent to another of the machine's addresses must get its answers from that
  // address: its connected socket takes nothing else.
  session::Dial u2{std::make_shared<transport::UDP>("127.0.0.2:" + port(f.udpAddr()), "", 1),
                   "udp"};
  auto d = f.Connect({u2, u, t});
  ASSERT_TRUE(d);
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return d->NumPaths() == 3; }, 10s));
  const base::Bytes data = Pattern(30000, 12);
  EXPECT_TRUE(f.Talk(d, echo.addr(), data).got == data);
  for (const std::string& l : f.logs) {
    EXPECT_EQ(l.find("(udp6)"), std::string::npos) << "an IPv4 client is not labelled IPv6: " << l;
    EXPECT_EQ(l.find("(tcp6)"), std::string::npos) << l;
  }
  (void)d->Close();
}

TEST(ServerSession, IPv4AnyAddressListenerAnswersFromTheAddressSentTo) {
  Options o = echoOptions();
  o.udp = {"0.0.0.0:0"};
  o.tcp = {};
  ServerFixture f(o);
  ASSERT_TRUE(f.srv);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  const std::string port = f.udpAddr().substr(f.udpAddr().rfind(':') + 1);
  session::Dial u{std::make_shared<transport::UDP>("127.0.0.3:" + port, "", 1), "udp"};
  auto d = f.Connect({u});
  ASSERT_TRUE(d);
  const base::Bytes data = Pattern(20000, 13);
  EXPECT_TRUE(f.Talk(d, echo.addr(), data).got == data);
  (void)d->Close();
}

// Bulk both ways over the UDP listener with the kernel's segmentation and receive offload,
// and without them; on a listener bound to every address the replies carry their source
// address beside the segment size.
TEST(ServerSession, UDPBulkBothWaysWithAndWithoutOffload) {
  struct Case {
    const char* listen;
    const char* dialIP;
    bool offload;
  };
  for (const Case c : {Case{"127.0.0.1:0", "127.0.0.1", true}, Case{"127.0.0.1:0", "127.0.0.1", false},
                       Case{"0.0.0.0:0", "127.0.0.3", true}, Case{"0.0.0.0:0", "127.0.0.3", false}}) {
    SCOPED_TRACE(std::string(c.listen) + (c.offload ? " offload" : " plain"));
    transport::SetUDPOffload({c.offload, c.offload});
    Options o = echoOptions();
    o.udp = {c.listen};
    o.tcp = {};
    ServerFixture f(o);
    ASSERT_TRUE(f.srv);
    TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
    const std::string port = f.udpAddr().substr(f.udpAddr().rfind(':') + 1);
    session::Dial u{std::make_shared<transport::UDP>(std::string(c.dialIP) + ":" + port, "", 1),
                    "udp"};
    auto d = f.Connect({u});
    ASSERT_TRUE(d);
    const base::Bytes data = Pattern(6 << 20, 21);
    Exchange ex = f.Talk(d, echo.addr(), data);
    EXPECT_EQ(ex.err, "");
    ASSERT_EQ(ex.got.size(), data.size());
    EXPECT_TRUE(ex.got == data) << "echo came back altered";
    (void)d->Close();
    transport::SetUDPOffload({});
  }
}

// The system's default TCP congestion controller, or empty off Linux.
std::string systemCongestion() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string name;
  in >> name;
  return name;
}

// The connected TCP socket of this process whose local port is `local` and peer port `peer`.
int findSocket(int local, int peer) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage a{}, b{};
    socklen_t al = sizeof a, bl = sizeof b;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &bl) != 0 || a.ss_family != AF_INET) {
      continue;
    }
    const int lp = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    const int pp = ntohs(reinterpret_cast<sockaddr_in*>(&b)->sin_port);
    if (lp == local && pp == peer) found = fd;
  }
  ::closedir(d);
  return found;
}

// The TCP listener's accepted connections get the configured congestion controller; an
// empty name keeps the system's, and one the system lacks is reported once and kept out.
TEST(ServerSession, AcceptedTCPConnectionsGetTheCongestionController) {
  const std::string sys = systemCongestion();
  if (sys.empty()) GTEST_SKIP() << "no TCP congestion control settings here";
  struct Case {
    std::string set, want, log;
  };
  const Case cases[] = {
      {"bbr", "bbr", ""},
      {"", sys, ""},
      {"nosuchcc", sys, "tcp congestion nosuchcc: No such file or directory; keeping the system's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    Options o = LoopbackOptions();
    o.udp.clear();
    o.tcpCongestion = c.set;
    ServerFixture f(o);
    ASSERT_TRUE(f.srv);
    if (c.set == "bbr" && !f.logs.empty() &&
        f.logs[0].find("tcp congestion bbr") != std::string::npos) {
      GTEST_SKIP() << "no BBR here: " << f.logs[0];
    }
    const std::string addr = f.tcpAddr();
    const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    asio::ip::tcp::socket client(f.io);
    asio::error_code ec;
    client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(port)),
                   ec);
    ASSERT_FALSE(ec) << ec.message();
    const int peer = client.local_endpoint().port();
    int fd = -1;
    ASSERT_TRUE(RunUntil(f.io, [&] { return (fd = findSocket(port, peer)) >= 0; }, 5s));
    EXPECT_EQ(TCPCongestion(fd), c.want);
    bool logged = c.log.empty();
    for (const std::string& l : f.logs) logged = logged || l == c.log;
    EXPECT_TRUE(logged) << "want the log line " << c.log;
  }
}

TEST(ServerSession, BadListenAddressesAreRefusedClearly) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com:80",
       "listen udp example.com:80: address example.com:80: host must be an IP address"},
      {":x", "listen udp :x: address :x: bad port"},
      {"1.2.3.4", "listen udp 1.2.3.4: address \"1.2.3.4\": missing port"},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    asio::io_context io;
    Options o = LoopbackOptions();
    o.udp = {addr};
    auto s = Server::New(io.get_executor(), o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), want);
  }
}

}  // namespace
}  // namespace mirvak::server

namespace mirvak::server {
namespace {

using namespace testing;

// A confirmed UDP flow whose datagrams arrive in one burst, each genuine packet after a
// forged copy of itself (same packet number, one bit of its tag flipped), enough of them for
// the listener to open them on the open worker: the forged ones are dropped there and take
// no packet number, the genuine ones carry the stream to its destination and back byte for
// byte.
TEST(ServerSession, ForgedCopiesOpenedOffTheLoopAreDroppedAndTheGenuineCarryTheStream) {
  // Every read's datagrams to the worker, however the burst is split into reads.
  struct Restore {
    session::Offload was = session::CryptoOffload();
    ~Restore() { session::SetCryptoOffload(was); }
  } restore;
  session::SetCryptoOffload(session::Offload::kAll);
  ServerFixture f(echoOptions());
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  session::hello ch;
  ch.window = session::kDefaultStreamWindow;
  auto r = f.Handshake(f.udpDial(), ch);
  ASSERT_TRUE(r) << r.error().Message();
  transport::Conn& conn = *r->conn;
  crypto::Keys& keys = *r->keys;
  const std::uint64_t opened = session::CryptoWorker::Opener().Jobs();

  constexpr std::size_t kChunks = 48, kChunk = 600;
  const base::Bytes data = Pattern(kChunks * kChunk, 5);
  const std::string text(data.begin(), data.end());
  std::vector<base::Bytes> packets;
  packets.push_back(session::SealFrames(keys, 0, {session::Ping()}));  // confirms the flow
  for (std::size_t i = 0; i < kChunks; i++) {
    std::vector<wire::Frame> frames;
    if (i == 0) frames.push_back(session::OpenF(0, echo.addr()));
    frames.push_back(session::StreamF(0, i * kChunk, std::string_view(text).substr(i * kChunk, kChunk),
                                      i + 1 == kChunks));
    base::Bytes genuine = session::SealFrames(keys, i + 1, frames);
    base::Bytes forged = genuine;
    forged[forged.size() - 3] ^= 0x10;
    packets.push_back(std::move(forged));
    packets.push_back(std::move(genuine));
  }
  // What comes back on stream 0, by offset.
  base::Bytes got(data.size());
  std::size_t have = 0;
  bool fin = false;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        base::Bytes buf(transport::kUDPReadSize);
        for (;;) {
          base::Result<std::size_t> n = co_await conn.ReadPacket(buf);
          if (!n) co_return;
          base::Result<crypto::Opened> o = keys.Open(base::MutableByteView(buf.data(), *n));
          if (!o) continue;
          base::Result<std::vector<wire::Frame>> frames = wire::Parse(o->Plaintext);
          if (!frames) continue;
          for (const wire::Frame& fr : *frames) {
            if (fr.Type != wire::kTypeStream || fr.StreamID != 0) continue;
            if (fr.Offset + fr.Data.size() > got.size()) continue;
            std::copy(fr.Data.begin(), fr.Data.end(), got.begin() + fr.Offset);
            have += fr.Data.size();
            fin = fin || fr.FIN;
          }
        }
      },
      asio::detached);
  bool written = false;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        std::vector<base::ByteView> views(packets.begin(), packets.end());
        (void)co_await conn.WritePacket(views[0]);
        asio::steady_timer t(f.io);
        t.expires_after(50ms);
        co_await t.async_wait(asio::use_awaitable);
        transport::BatchResult w = co_await conn.WritePackets(
            std::span<const base::ByteView>(views.data() + 1, views.size() - 1));
        EXPECT_FALSE(w.err) << w.err.Message();
        written = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(f.io, [&] { return written && fin && have >= data.size(); }, 10s))
      << "got " << have << " of " << data.size();
  EXPECT_TRUE(got == data) << "the echo came back altered";
  ASSERT_EQ(echo.received.size(), 1u);
  EXPECT_TRUE(echo.received[0] == data);
  EXPECT_GT(session::CryptoWorker::Opener().Jobs(), opened) << "nothing was opened off the loop";
  EXPECT_EQ(f.srv->Stats().sessions, 1u);
  (void)conn.Close();
}

}  // namespace
}  // namespace mirvak::server
