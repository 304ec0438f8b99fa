// Attacks on the server's handshakes by someone who holds only its public key (or nothing):
// captured message 1s replayed from other addresses, junk after a replay, idle TCP
// connections and floods of junk from one source, spare handshakes that the client cuts off,
// and the size of what an unproven source is sent. Honest sessions are served byte for byte
// throughout.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "crypto/handshake.h"
#include "net_fixture.h"
#include "server/responder.h"
#include "session_net/context.h"
#include "session_net/hello.h"
#include "transport/dialers.h"
#include "wire/frame.h"
#include "crypto/packet.h"
#include "server/log_line.h"

namespace mirvak::server {
namespace {

using namespace testing;
using asio::ip::tcp;
using asio::ip::udp;

struct hostPort {
  asio::ip::address addr;
  std::uint16_t port;
};
hostPort parse(const std::string& hp) {
  const auto colon = hp.rfind(':');
  return {asio::ip::make_address(hp.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(hp.substr(colon + 1)))};
}
udp::endpoint udpTo(const ServerFixture& f) {
  auto h = parse(f.udpAddr());
  return {h.addr, h.port};
}
tcp::endpoint tcpTo(const ServerFixture& f) {
  auto h = parse(f.tcpAddr());
  return {h.addr, h.port};
}

// A message 1 asking for a new session; padded as a client pads it unless `minimal`, which
// gives the smallest message 1 there is (a 3-byte hello: 99 bytes).
base::Bytes message1(const crypto::Key& serverPub, bool minimal = false) {
  const crypto::KeyPair ck = session::testing::ClientKeys();
  session::hello ch;
  ch.window = minimal ? 1 : session::kDefaultStreamWindow;
  const base::Bytes hello = session::encode(ch, false, minimal ? [] { return 0.0; }
                                                               : std::function<double()>{});
  auto start = crypto::NewClientHandshake(ck.Private, ck.Public, serverPub, hello);
  if (!start) ADD_FAILURE() << start.error().Message();
  return start ? start->message : base::Bytes{};
}

// A UDP socket bound to a loopback address of its own choosing (127.0.0.x counts as another
// source) that records every datagram it receives.
struct probe {
  probe(asio::io_context& io, const char* from = "127.0.0.1")
      : sock(io, udp::endpoint(asio::ip::make_address(from), 0)) {
    receive();
  }
  void receive() {
    sock.async_receive(asio::buffer(*buf), [this, alive = alive](asio::error_code ec,
                                                                  std::size_t n) {
      if (ec || !*alive) return;
      got.emplace_back(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(n));
      receive();
    });
  }
  ~probe() {
    *alive = false;
    asio::error_code ec;
    sock.close(ec);
  }
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& b : got) n += b.size();
    return n;
  }
  udp::socket sock;
  std::shared_ptr<base::Bytes> buf = std::make_shared<base::Bytes>(4096);
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::vector<base::Bytes> got;
};

Options echoOptions() {
  Options o = LoopbackOptions();
  o.allowPrivate = true;  // the echo destinations are on loopback
  return o;
}

// One honest session over each transport, and a stream through it compared byte for byte.
void expectHonestSession(ServerFixture& f, const std::string& echo, std::uint64_t key) {
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "honest over udp" : "honest over tcp");
    auto d = f.Connect({udp ? f.udpDial() : f.tcpDial()});
    ASSERT_TRUE(d);
    const base::Bytes data = Pattern(200000, key);
    Exchange ex = f.Talk(d, echo, data);
    EXPECT_EQ(ex.err, "");
    EXPECT_TRUE(ex.got == data) << "got " << ex.got.size() << " bytes";
    (void)d->Close();
  }
}

TEST(ServerExhaustion, ReplayedMessage1IsAnsweredOnlyToItsFirstSource) {
  Options o = echoOptions();
  o.confirmTimeout = std::chrono::milliseconds(800);
  ServerFixture f(o);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  const base::Bytes m1 = message1(f.srv->options().key.Public);

  probe first(f.io);
  first.sock.send_to(asio::buffer(m1), udpTo(f));
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return first.got.size() == 1; }, 2s));
  // The same bytes from 255 other addresses and ports (forged sources of the captured
  // message), and over 20 TCP connections.
  std::vector<std::unique_ptr<probe>> copies;
  const char* froms[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.1.2.3"};
  for (int i = 0; i < 255; i++) {
    copies.push_back(std::make_unique<probe>(f.io, froms[i % 4]));
    copies.back()->sock.send_to(asio::buffer(m1), udpTo(f));
  }
  std::vector<std::unique_ptr<tcp::socket>> tcps;
  for (int i = 0; i < 20; i++) {
    tcps.push_back(std::make_unique<tcp::socket>(f.io));
    tcps.back()->connect(tcpTo(f));
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(m1.size() >> 8),
                                 static_cast<std::uint8_t>(m1.size())};
    asio::write(*tcps.back(), asio::buffer(len));
    asio::write(*tcps.back(), asio::buffer(m1));
  }
  RunFor(f.io, 300ms);
  std::size_t answered = 0;
  for (auto& c : copies) answered += c->got.size();
  EXPECT_EQ(answered, 0u) << "no copy was answered";
  EXPECT_EQ(f.srv->Stats().replays, 275u);
  EXPECT_EQ(f.srv->Stats().sessions, 1u) << "the copies made no session";
  for (auto& t : tcps) {
    asio::error_code ec;
    std::uint8_t b[1];
    t->read_some(asio::buffer(b), ec);
    EXPECT_TRUE(ec) << "a copy over TCP is closed unanswered";
  }
  // The first source repeating itself is still answered (its reply may have been lost).
  first.sock.send_to(asio::buffer(m1), udpTo(f));
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return first.got.size() == 2; }, 2s));
  EXPECT_EQ(first.got[0], first.got[1]);
  // Honest clients are answered meanwhile, and the session nobody used is freed.
  expectHonestSession(f, echo.addr(), 1);
  EXPECT_TRUE(RunUntil(
      f.io, [&] { return f.srv->Stats().sessions == 0 && f.srv->halfOpen() == 0; }, 3s));
}

TEST(ServerExhaustion, OnlyAnAuthenticPacketConfirmsANewSession) {
  Options o = echoOptions();
  o.confirmTimeout = std::chrono::milliseconds(600);
  ServerFixture f(o);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  // UDP: a message 1 and then junk from its address. The junk must neither confirm the flow
  // nor draw anything more than the reply; the session goes at the confirm time.
  probe p(f.io);
  p.sock.send_to(asio::buffer(message1(f.srv->options().key.Public)), udpTo(f));
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return p.got.size() == 1; }, 2s));
  for (int i = 0; i < 5; i++) p.sock.send_to(asio::buffer(Pattern(200, 70 + i)), udpTo(f));
  RunFor(f.io, 200ms);
  EXPECT_EQ(f.srv->Stats().sessions, 1u);
  EXPECT_EQ(f.srv->halfOpen(), 1) << "junk does not make a flow confirmed";
  const base::TimePoint start = base::Now();
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return f.srv->Stats().sessions == 0; }, 3s));
  EXPECT_LT(base::Now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(f.srv->halfOpen(), 0);
  EXPECT_EQ(p.got.size(), 1u) << "the unproven address got the reply and nothing else";

  // TCP: a handshake whose connection then closes without a packet is freed at once, not
  // kept for a join.
  o.confirmTimeout = std::chrono::seconds(30);
  o.resumeTimeout = std::chrono::seconds(300);
  ServerFixture g(o);
  {
    tcp::socket t(g.io);
    t.connect(tcpTo(g));
    const base::Bytes m1 = message1(g.srv->options().key.Public);
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(m1.size() >> 8),
                                 static_cast<std::uint8_t>(m1.size())};
    asio::write(t, asio::buffer(len));
    asio::write(t, asio::buffer(m1));
    ASSERT_TRUE(RunUntil(
        g.io, [&] { return g.srv->Stats().sessions == 1; }, 2s));
  }
  EXPECT_TRUE(RunUntil(
      g.io, [&] { return g.srv->Stats().sessions == 0; }, 1s))
      << "a session whose only path ended before any packet is freed at once";
  EXPECT_EQ(g.srv->halfOpen(), 0);
  TCPPeer gecho(g.io, TCPPeer::Behaviour::kEcho);
  expectHonestSession(g, gecho.addr(), 2);
}

TEST(ServerExhaustion, IdleTCPConnectionsOfOneSourceLeaveRoomForOthers) {
  Options o = echoOptions();
  o.helloTimeout = std::chrono::seconds(1);
  ServerFixture f(o);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  // 256 connections from 127.0.0.2 that never send a message 1: every half-open place.
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 256; i++) {
    auto s = std::make_unique<tcp::socket>(f.io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    s->connect(tcpTo(f));
    idle.push_back(std::move(s));
  }
  RunFor(f.io, 100ms);
  EXPECT_EQ(f.srv->halfOpen(), o.maxHalfOpenPerSource) << "one source holds its share only";
  // Clients elsewhere (127.0.0.1) are served at once.
  const base::TimePoint start = base::Now();
  expectHonestSession(f, echo.addr(), 3);
  EXPECT_LT(base::Now() - start, std::chrono::milliseconds(900));
  // The idle connections are closed once the hello time has passed.
  RunFor(f.io, 1200ms);
  int closed = 0;
  for (auto& s : idle) {
    s->non_blocking(true);
    asio::error_code ec;
    std::uint8_t b[1];
    s->read_some(asio::buffer(b), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) closed++;
  }
  EXPECT_EQ(closed, 256);
  EXPECT_EQ(f.srv->halfOpen(), 0);
}

// Sends junk the size of a message 1 from one source until *stop, a burst at a time.
asio::awaitable<void> junkFlood(udp::socket& s, udp::endpoint to, std::shared_ptr<bool> stop,
                                std::shared_ptr<std::uint64_t> sent) {
  for (std::uint64_t i = 0; !*stop; i++) {
    const base::Bytes junk = Pattern(kMinMessage1 + i % 300, 9000 + i);
    asio::error_code ec;
    s.send_to(asio::buffer(junk), to, 0, ec);
    (*sent)++;
    if (i % 64 == 63) co_await session::SleepFor(std::chrono::microseconds(200));
  }
}

asio::awaitable<bool> sayUnused(std::unique_ptr<transport::Conn> c,
                                std::shared_ptr<crypto::Keys> k) {
  co_await session::closeUnused(std::move(c), *k);
  co_return true;
}

TEST(ServerExhaustion, JunkFloodFromOneSourceLeavesHandshakesForOthers) {
  Options o = echoOptions();
  o.handshakeRate = 400;  // a burst of 40; one source may take 100 a second
  o.handshakeRatePerSource = 100;
  ServerFixture f(o);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  udp::socket junk(f.io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  auto stop = std::make_shared<bool>(false);
  auto sent = std::make_shared<std::uint64_t>(0);
  asio::co_spawn(f.io, junkFlood(junk, udpTo(f), stop, sent), asio::detached);
  RunFor(f.io, 300ms);
  // Honest handshakes during the flood: each is answered at its first message 1.
  int served = 0;
  const base::TimePoint start = base::Now();
  for (int i = 0; i < 6; i++) {
    session::hello ch;
    ch.window = session::kDefaultStreamWindow;
    auto r = f.Handshake(i % 2 ? f.tcpDial() : f.udpDial(), ch);
    if (r && r->sh.mode == session::kModeNew) {
      served++;
      RunTask(f.io, sayUnused(std::move(r->conn), r->keys));
    }
  }
  const base::Duration took = base::Now() - start;
  expectHonestSession(f, echo.addr(), 4);
  *stop = true;
  RunFor(f.io, 50ms);
  EXPECT_EQ(served, 6);
  EXPECT_LT(took, std::chrono::seconds(2)) << "no handshake waited for a retransmission";
  EXPECT_GT(*sent, 5000u) << "the flood ran";
  std::fprintf(stderr, "junk flood: %llu datagrams from one source; %d of 6 handshakes answered "
                       "in %lld ms\n",
               static_cast<unsigned long long>(*sent), served,
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(ServerExhaustion, AnUnprovenSourceGetsAtMostThreeTimesWhatItSent) {
  Options o = echoOptions();
  o.handshakeRatePerSource = o.handshakeRate;  // every flow comes from 127.0.0.1 here
  o.maxHalfOpenPerSource = o.maxHalfOpen;
  ServerFixture f(o);
  // 200 minimal message 1s from as many flows, each sent eight times (a forged source gets
  // the answers): no reply is larger than three times the message, and repeats are answered
  // a few times only.
  std::vector<std::unique_ptr<probe>> flows;
  std::size_t sentBytes = 0;
  const int kFlows = 200, kSends = 8;
  for (int i = 0; i < kFlows; i++) {
    const base::Bytes m1 = message1(f.srv->options().key.Public, /*minimal=*/true);
    ASSERT_EQ(m1.size(), kMinMessage1);
    flows.push_back(std::make_unique<probe>(f.io));
    for (int k = 0; k < kSends; k++) {
      flows.back()->sock.send_to(asio::buffer(m1), udpTo(f));
      sentBytes += m1.size();
    }
    if (i % 20 == 19) RunFor(f.io, 5ms);
  }
  RunFor(f.io, 500ms);
  std::size_t got = 0, largest = 0, answers = 0;
  for (auto& p : flows) {
    got += p->bytes();
    answers += p->got.size();
    for (auto& b : p->got) largest = std::max(largest, b.size());
    EXPECT_LE(p->got.size(), 7u) << "the reply and its repeats, no more";
  }
  EXPECT_EQ(answers, static_cast<std::size_t>(kFlows) * 7);
  EXPECT_LE(largest, kMaxReplyFactor * kMinMessage1);
  EXPECT_LE(got, kMaxReplyFactor * sentBytes);
  std::fprintf(stderr, "amplification: %zu bytes sent for %zu received (%.2fx), largest reply "
                       "%zu for a %zu-byte message 1\n",
               got, sentBytes, static_cast<double>(got) / static_cast<double>(sentBytes), largest,
               kMinMessage1);
}

// A TCP relay to the server that holds the server's bytes back for `delay`: a handshake over
// it loses the race to a UDP one and is still in flight when the winner is chosen.
class slowRelay {
 public:
  slowRelay(asio::io_context& io, tcp::endpoint to, base::Duration delay)
      : acc_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), to_(to), delay_(delay) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  ~slowRelay() {
    *alive_ = false;
    asio::error_code ec;
    acc_.close(ec);
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> accept() {
    auto alive = alive_;
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(session::kAsTuple);
      if (ec || !*alive) co_return;
      auto down = std::make_shared<tcp::socket>(std::move(s));
      auto up = std::make_shared<tcp::socket>(acc_.get_executor());
      auto [cec] = co_await up->async_connect(to_, session::kAsTuple);
      if (cec) continue;
      asio::co_spawn(acc_.get_executor(), pump(up, down, base::Duration(0)), asio::detached);
      asio::co_spawn(acc_.get_executor(), pump(down, up, delay_), asio::detached);
    }
  }
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to, base::Duration delay) {
    base::Bytes buf(65536);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), session::kAsTuple);
      if (ec) break;
      if (delay > base::Duration(0)) co_await session::SleepFor(delay);
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                 session::kAsTuple);
      if (wec) break;
    }
    asio::error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
  }
  tcp::acceptor acc_;
  tcp::endpoint to_;
  base::Duration delay_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

TEST(ServerExhaustion, SpareTCPHandshakeCutOffByTheRaceIsToldUnused) {
  Options o = echoOptions();
  o.confirmTimeout = std::chrono::seconds(30);  // only the client's goodbye frees it in time
  ServerFixture f(o);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  slowRelay relay(f.io, tcpTo(f), std::chrono::milliseconds(400));
  session::Dial slow{std::make_shared<transport::TCP>(relay.addr()), "tcp"};
  auto d = f.Connect({f.udpDial(), slow});
  ASSERT_TRUE(d);
  const base::TimePoint won = base::Now();
  // The spare session is ended by the client's CLOSE "unused", not left for a join.
  ASSERT_TRUE(RunUntil(
      f.io,
      [&] {
        for (const std::string& l : f.logs) {
          if (l.find("ended: closed by peer: unused") != std::string::npos) return true;
        }
        return false;
      },
      5s));
  EXPECT_LT(base::Now() - won, session::kRaceLinger + std::chrono::milliseconds(500));
  const base::Bytes data = Pattern(100000, 5);
  EXPECT_TRUE(f.Talk(d, echo.addr(), data).got == data);
  EXPECT_TRUE(RunUntil(
      f.io, [&] { return f.srv->Stats().sessions == 1; }, 3s));
  (void)d->Close();
}

TEST(ServerExhaustion, OverItsBudgetASessionGetsNoNewStreamsAndOthersGoOn) {
  Options o = echoOptions();
  o.budget.session = 20 * kStreamOverhead + 4096;  // 20 idle flows, and their few bytes
  ServerFixture f(o);
  UDPEcho uecho(f.io);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);
  // 20 flows that stay open and idle after one datagram each (an idle flow holds no relay
  // buffer, only its share of the session).
  std::vector<std::shared_ptr<session::Stream>> flows;
  for (int i = 0; i < 20; i++) {
    auto st = d->OpenStream("udp:" + uecho.addr());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Write(Frames({Pattern(22, 100 + static_cast<std::uint64_t>(i))})));
    flows.push_back(*st);
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return uecho.datagrams == i + 1; }, 5s))
        << "flow " << i;
  }
  RunFor(f.io, 50ms);
  // The next stream is refused; the flows already open are served still.
  Exchange over = f.TalkExpect(d, "udp:" + uecho.addr(), Frames({Pattern(22, 1)}), 1);
  ASSERT_TRUE(over.reset);
  EXPECT_EQ(*over.reset, kResetOverBudget);
  // Other clients are not affected.
  const crypto::KeyPair other = OtherClientKeys();
  auto d2 = f.Connect({f.tcpDial()}, {}, &other);
  ASSERT_TRUE(d2);
  const base::Bytes data = Pattern(300000, 7);
  Exchange ex = f.Talk(d2, echo.addr(), data);
  EXPECT_TRUE(ex.got == data) << "got " << ex.got.size();
  // Once flows end, the session may open streams again.
  for (int i = 0; i < 5; i++) (void)flows[static_cast<std::size_t>(i)]->Close();
  RunFor(f.io, 300ms);
  ex = f.Talk(d, echo.addr(), data);
  EXPECT_TRUE(ex.got == data) << "got " << ex.got.size();
  for (auto& st : flows) (void)st->Close();
  (void)d->Close();
  (void)d2->Close();
}

TEST(ServerExhaustion, NotListedKeyGetsAFewSessionsOnly) {
  Options o = echoOptions();
  o.notListed.insert(session::testing::ClientKeys().Public);
  o.maxNotListedSessions = 2;
  ServerFixture f(o);
  session::hello ch;
  ch.window = session::kDefaultStreamWindow;
  std::vector<session::handshakeResult> held;
  for (int i = 0; i < 2; i++) {
    auto r = f.Handshake(f.tcpDial(), ch);
    ASSERT_TRUE(r) << r.error().Message();
    held.push_back(std::move(*r));
  }
  auto third = f.Handshake(f.udpDial(), ch);
  EXPECT_FALSE(third) << "a third session of the key is not answered";
  EXPECT_EQ(f.srv->Stats().sessions, 2u);
  // A listed key is served meanwhile.
  const crypto::KeyPair other = OtherClientKeys();
  auto d = f.Connect({f.udpDial()}, {}, &other);
  ASSERT_TRUE(d);
  (void)d->Close();
  for (auto& h : held) (void)h.conn->Close();
}

TEST(ServerExhaustion, PeerTextInLogsStaysOneShortLine) {
  ServerFixture f(echoOptions());
  session::hello ch;
  ch.window = session::kDefaultStreamWindow;
  auto r = f.Handshake(f.tcpDial(), ch);
  ASSERT_TRUE(r) << r.error().Message();
  // A CLOSE whose reason forges a log line of its own and then runs on for 60 KB.
  wire::Frame close;
  close.Type = wire::kTypeClose;
  close.Reason = "forged\nsession 00000000: new from 192.0.2.66:4433 (udp)" + std::string(60000, 'r');
  base::Bytes plain, packet;
  wire::Append(plain, close);
  r->keys->Seal(packet, 0, plain);
  ASSERT_FALSE(RunTask(f.io, r->conn->WritePacket(packet)).value());
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return f.srv->Stats().sessions == 0; }, 3s));
  bool seen = false;
  std::size_t total = 0;
  for (const std::string& l : f.logs) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_LE(l.size(), kMaxLogLine);
    EXPECT_NE(l.rfind("session 00000000", 0), 0u) << "no line begins as the forged one";
    seen |= l.find("ended: closed by peer: forged\\nsession 00000000") != std::string::npos;
    total += l.size();
  }
  EXPECT_TRUE(seen) << "the reason is logged, escaped";
  EXPECT_LT(total, 4096u) << "the session's log lines stay short";
  (void)r->conn->Close();
}

}  // namespace
}  // namespace mirvak::server
