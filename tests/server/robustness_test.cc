// The server under hostile first packets: floods of garbage over UDP and TCP while a session
// moves a stream, and the limits on handshakes in progress and on the handshake rate.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "crypto/handshake.h"
#include "net_fixture.h"
#include "server/responder.h"
#include "session_net/context.h"
#include "session_net/hello.h"
#include "session_net/stream_io.h"

namespace mirvak::server {
namespace {

using namespace testing;
using asio::ip::tcp;
using asio::ip::udp;

// A valid message 1 asking for a new session, from the fixed client key.
base::Bytes newSessionMessage(const crypto::Key& serverPub) {
  session::hello ch;
  ch.window = session::kDefaultStreamWindow;
  const crypto::KeyPair ck = session::testing::ClientKeys();
  auto start =
      crypto::NewClientHandshake(ck.Private, ck.Public, serverPub, session::encode(ch, false));
  if (!start) ADD_FAILURE() << start.error().Message();
  return start ? start->message : base::Bytes{};
}

udp::endpoint endpointOf(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  return {asio::ip::make_address(hostPort.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1)))};
}

// Sends a new-session message 1 of its own from each of n fresh UDP sockets (the same bytes
// again from another socket would be a replay); returns how many got an answer within wait.
int answeredFlows(ServerFixture& f, int n, base::Duration wait) {
  std::vector<std::unique_ptr<udp::socket>> socks;
  auto answered = std::make_shared<int>(0);
  const udp::endpoint to = endpointOf(f.udpAddr());
  for (int i = 0; i < n; i++) {
    const base::Bytes message = newSessionMessage(f.srv->options().key.Public);
    socks.push_back(std::make_unique<udp::socket>(f.io, udp::endpoint(udp::v4(), 0)));
    socks.back()->send_to(asio::buffer(message), to);
    auto buf = std::make_shared<base::Bytes>(2048);
    socks.back()->async_receive(asio::buffer(*buf),
                                [answered, buf](asio::error_code ec, std::size_t) {
                                  if (!ec) (*answered)++;
                                });
  }
  RunFor(f.io, wait);
  for (auto& s : socks) s->close();
  RunFor(f.io, 10ms);
  return *answered;
}

// Streams through the echo, paced, until told to stop (and at least `least` bytes): what
// was written and what came back.
struct Streamer {
  Streamer(ServerFixture& f, std::shared_ptr<session::Driver> d, std::string dest,
           std::size_t least) {
    auto st = d->OpenStream(dest);
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      *finished = true;
      return;
    }
    io = std::make_shared<session::StreamIO>(d->executor(), *st);
    asio::co_spawn(f.io, write(io, written, least, stop), asio::detached);
    asio::co_spawn(f.io, read(io, got, finished, err), asio::detached);
  }
  static asio::awaitable<void> write(std::shared_ptr<session::StreamIO> s,
                                     std::shared_ptr<base::Bytes> written, std::size_t least,
                                     std::shared_ptr<bool> stop) {
    // Small pieces, a millisecond apart, so that the stream flows for as long as asked.
    for (std::uint64_t k = 0; !*stop || written->size() < least; k++) {
      const base::Bytes piece = Pattern(16384, 1000 + k);
      session::WriteResult w = co_await s->Write(piece);
      if (w.err) co_return;
      written->insert(written->end(), piece.begin(), piece.end());
      co_await session::SleepFor(std::chrono::milliseconds(1));
    }
    (void)s->CloseWrite();
  }
  static asio::awaitable<void> read(std::shared_ptr<session::StreamIO> s,
                                    std::shared_ptr<base::Bytes> got,
                                    std::shared_ptr<bool> finished,
                                    std::shared_ptr<std::string> err) {
    base::Bytes buf(65536);
    for (;;) {
      auto r = co_await s->Read(buf);
      if (!r) {
        if (!base::Is(r.error(), session::kEOF)) *err = r.error().Message();
        break;
      }
      got->insert(got->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    *finished = true;
  }

  std::shared_ptr<session::StreamIO> io;
  std::shared_ptr<bool> stop = std::make_shared<bool>(false);
  std::shared_ptr<base::Bytes> written = std::make_shared<base::Bytes>();
  std::shared_ptr<base::Bytes> got = std::make_shared<base::Bytes>();
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);
  std::shared_ptr<std::string> err = std::make_shared<std::string>();
};

// Garbage first packets: UDP datagrams of every size class (many the size of a message 1,
// so that they reach the handshake) and TCP connections that send framed or raw junk.
asio::awaitable<void> flood(asio::any_io_executor ex, udp::endpoint uto, tcp::endpoint tto,
                            int datagrams, int conns, std::shared_ptr<int> sent) {
  std::vector<udp::socket> socks;
  for (int i = 0; i < 16; i++) socks.emplace_back(ex, udp::endpoint(udp::v4(), 0));
  const std::size_t sizes[] = {1,   40,           kMinMessage1 - 1, kMinMessage1, 180,
                               700, kMaxMessage1, kMaxMessage1 + 1, 1400};
  for (int i = 0; i < datagrams; i++) {
    base::Bytes junk = Pattern(sizes[i % std::size(sizes)], 1000 + i);
    asio::error_code ec;
    socks[i % socks.size()].send_to(asio::buffer(junk), uto, 0, ec);
    (*sent)++;
    if (i % 50 == 49) co_await session::SleepFor(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < conns; i++) {
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(tto, session::kAsTuple);
    if (cec) continue;
    base::Bytes junk = Pattern(kMinMessage1 + static_cast<std::size_t>(i) % 400, 5000 + i);
    if (i % 3 != 0) {  // a length prefix that fits the junk: it reaches the handshake
      const std::size_t n = junk.size();
      junk.insert(junk.begin(), {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    (void)co_await asio::async_write(s, asio::buffer(junk), session::kAsTuple);
    asio::error_code ec;
    s.close(ec);
    (*sent)++;
  }
}

TEST(ServerRobustness, FloodOfBogusHandshakesLeavesTheSessionServed) {
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "session over udp" : "session over tcp");
    Options o = LoopbackOptions();
    o.allowPrivate = true;
    ServerFixture f(o);
    TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
    auto d = f.Connect({udp ? f.udpDial() : f.tcpDial()});
    ASSERT_TRUE(d);
    Streamer s(f, d, echo.addr(), 1 << 20);
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return s.got->size() > 100000; }, 10s));
    const std::size_t before = s.got->size();

    auto sent = std::make_shared<int>(0);
    const int kDatagrams = 5000, kConns = 1000;
    auto tcpEnd = endpointOf(f.tcpAddr());
    asio::co_spawn(f.io,
                   flood(f.io.get_executor(), endpointOf(f.udpAddr()),
                         tcp::endpoint(tcpEnd.address(), tcpEnd.port()), kDatagrams, kConns, sent),
                   asio::detached);
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return *sent == kDatagrams + kConns; }, 30s));
    EXPECT_GT(s.got->size(), before) << "bytes kept coming back during the flood";
    *s.stop = true;  // the stream was written all through the flood

    ASSERT_TRUE(RunUntil(
        f.io, [&] { return *s.finished; }, 30s));
    EXPECT_EQ(*s.err, "");
    ASSERT_EQ(s.got->size(), s.written->size());
    EXPECT_TRUE(*s.got == *s.written) << "the stream came through the flood byte for byte";
    EXPECT_FALSE(d->Done());
    EXPECT_EQ(f.srv->Stats().sessions, 1u) << "garbage made no session";
    EXPECT_EQ(f.srv->Stats().joins, 0u);
    // The kernel may lose a few datagrams of a flood before the server reads them.
    EXPECT_GE(f.srv->Stats().dropped, static_cast<std::uint64_t>(kDatagrams) * 9 / 10)
        << "the garbage datagrams were dropped";
    // New clients are served again once the flood is over.
    RunFor(f.io, 200ms);
    auto again = f.Connect({f.udpDial()});
    ASSERT_TRUE(again);
    Exchange ex = f.Talk(again, echo.addr(), Pattern(1000, 3));
    EXPECT_TRUE(ex.got == Pattern(1000, 3));
    (void)again->Close();
    (void)d->Close();
  }
}

TEST(ServerRobustness, HandshakeRateLimitAnswersOnlyTheBurst) {
  Options o = LoopbackOptions();
  o.handshakeRate = 20;  // a burst of 2, then one every 50 ms
  ServerFixture f(o);
  const int answered = answeredFlows(f, 10, 30ms);
  EXPECT_GE(answered, 2);
  EXPECT_LE(answered, 4) << "the burst, and a token or two earned meanwhile";
  EXPECT_GE(f.srv->Stats().dropped, 6u);
  // The bucket refills at the configured rate.
  RunFor(f.io, 200ms);
  EXPECT_GE(answeredFlows(f, 2, 30ms), 2);
}

TEST(ServerRobustness, HalfOpenLimitHoldsUntilSilentHandshakesExpire) {
  Options o = LoopbackOptions();
  o.maxHalfOpen = 3;
  o.confirmTimeout = 500ms;
  ServerFixture f(o);
  // Three clients answer nothing after the handshake: they fill every half-open place.
  EXPECT_EQ(answeredFlows(f, 3, 100ms), 3);
  EXPECT_EQ(f.srv->Stats().sessions, 3u);
  EXPECT_EQ(answeredFlows(f, 2, 100ms), 0) << "no place left for another handshake";
  // A TCP connection is turned away at once as well.
  tcp::socket t(f.io);
  auto te = endpointOf(f.tcpAddr());
  t.connect(tcp::endpoint(te.address(), te.port()));
  RunFor(f.io, 100ms);
  asio::error_code ec;
  base::Bytes b(1);
  t.read_some(asio::buffer(b), ec);
  EXPECT_TRUE(ec) << "the connection was closed without an answer";

  // A session that is used does not count against the limit once its first packet came.
  // The silent ones are dropped after confirmTimeout, freeing their places.
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return f.srv->Stats().sessions == 0; }, 5s));
  auto d = f.Connect({f.udpDial(), f.tcpDial()});
  ASSERT_TRUE(d);
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return d->NumPaths() == 2; }, 5s));
  EXPECT_EQ(answeredFlows(f, 3, 100ms), 3) << "the live session holds no half-open place";
  (void)d->Close();
}

}  // namespace
}  // namespace mirvak::server

namespace mirvak::server {
namespace {

using namespace testing;

TEST(ServerRobustness, SessionLimitRefusesNewSessionsButNotJoins) {
  Options o = LoopbackOptions();
  o.allowPrivate = true;
  o.maxSessions = 2;
  ServerFixture f(o);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  auto a = f.Connect({f.tcpDial()});
  auto b = f.Connect({f.udpDial()});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.srv->Stats().sessions, 2u);
  // A third session gets no answer at all.
  EXPECT_EQ(answeredFlows(f, 1, 300ms), 0);
  EXPECT_EQ(f.srv->Stats().sessions, 2u);
  // A further path of a session that exists is still welcome.
  ASSERT_FALSE(a->SetDials({f.tcpDial(), f.udpDial()}));
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return a->NumPaths() == 2; }, 10s));
  EXPECT_TRUE(RunUntil(
      f.io, [&] { return f.srv->Stats().joins == 1; }, 5s));
  const base::Bytes data = Pattern(50000, 8);
  EXPECT_TRUE(f.Talk(a, echo.addr(), data).got == data);
  (void)a->Close();
  (void)b->Close();
}

}  // namespace
}  // namespace mirvak::server
