// The Asio driver of the session core over real connections: a client and a server core,
// each run by a Runner, exchange a stream over a loopback UDP flow (or a loopback TCP
// connection), with the bytes compared end to end.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "session/harness.h"
#include "session_net/runner.h"
#include "session_net/stream_io.h"
#include "transport/protect.h"
#include "transport/socket.h"

namespace mirvak::session {
namespace {

using asio::awaitable;
using asio::use_awaitable;

struct ConnPair {
  std::shared_ptr<transport::Conn> a, b;
};

// Both sockets are bound to system-chosen ports before either connects, because each connect needs
// the other's port.
ConnPair UDPPair(asio::io_context& ctx) {
  using asio::ip::udp;
  udp::socket x(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket y(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  x.connect(y.local_endpoint());
  y.connect(x.local_endpoint());
  return {transport::NewUDPConn(std::move(x)), transport::NewUDPConn(std::move(y))};
}

// The connect finishes in the listen backlog, so the blocking accept that follows finds it waiting
// and one thread is enough.
ConnPair TCPPair(asio::io_context& ctx) {
  using asio::ip::tcp;
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket x(ctx);
  x.connect(acc.local_endpoint());
  tcp::socket y = acc.accept();
  return {transport::NewTCPConn(transport::WrapTCPSocket(std::move(x))),
          transport::NewTCPConn(transport::WrapTCPSocket(std::move(y)))};
}

// The shift makes 256-byte blocks differ, so data moved by a whole block would show. With k = 3,
// byte 0 is 3 and byte 256 is 2; without the shift both would be 3.
base::Bytes Pattern(std::size_t n, std::uint8_t k) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>((i * 7 + k) ^ (i >> 8));
  return b;
}

// Any error ends the loop, not just the end of the stream, and the error is dropped. Callers must
// therefore compare the bytes to tell a full transfer from a broken one.
awaitable<base::Bytes> ReadToEnd(StreamIO& io) {
  base::Bytes got;
  std::uint8_t buf[8192];
  for (;;) {
    auto r = co_await io.Read(buf);
    if (!r) co_return got;
    got.insert(got.end(), buf, buf + *r);
  }
}

// The parameter picks the transport: true for TCP, false for UDP.
class RunnerTransfer : public ::testing::TestWithParam<bool> {};

// Sends 1 MiB through an echo and checks the bytes, the path events and the server's counter. Both
// cores share one loop and thread, so the callbacks can write to the test's locals without locks.
TEST_P(RunnerTransfer, EchoOverLoopback) {
  const bool tcp = GetParam();
  asio::io_context ctx;
  KeyPairs keys = MakeKeys();
  ConnPair conns = tcp ? TCPPair(ctx) : UDPPair(ctx);
  const base::Bytes data = Pattern(1 << 20, 3);
  base::Bytes echoed;
  std::vector<std::string> paths;

  Config scfg;
  std::shared_ptr<Runner> server;
  // Must be set before the config is passed to newSession below. The stream is captured by value,
  // so the echo coroutine holds its own reference to it.
  scfg.OnStream = [&](std::shared_ptr<Stream> st) {
    // The server echoes the stream back.
    asio::co_spawn(
        ctx,
        [st]() -> awaitable<void> {
          StreamIO io(co_await asio::this_coro::executor, st);
          std::uint8_t buf[8192];
          for (;;) {
            auto r = co_await io.Read(buf);
            // Leaves on any read error, the client's half-close included, and then half-closes in
            // turn so that the client's reader can end.
            if (!r) break;
            auto w = co_await io.Write(base::ByteView(buf, *r));
            if (w.err) co_return;
          }
          (void)io.CloseWrite();
        },
        asio::detached);
  };
  Config ccfg;
  ccfg.OnPath = [&](std::string_view label, bool up, const base::Error& err) {
    paths.push_back(std::string(label) + (up ? " up" : " down: " + err.Message()));
  };
  auto client = Runner::Start(ctx.get_executor(),
                              Session::newSession(keys.client, true, kDefaultStreamWindow, ccfg,
                                                  base::Now()));
  server = Runner::Start(ctx.get_executor(),
                         Session::newSession(keys.server, false, kDefaultStreamWindow, scfg,
                                             base::Now()));
  // A safety net: the whole exchange takes well under a second on loopback.
  asio::steady_timer guard(ctx, std::chrono::seconds(20));
  // Cancelling the timer also runs this handler, with an error set; only a real expiry stops the
  // loop.
  guard.async_wait([&](const std::error_code& ec) {
    if (!ec) ctx.stop();
  });
  // The label is plain text that comes back in OnPath. Both transports use the same one, and the
  // path checks at the end rely on it.
  ASSERT_GE(client->AddConn(conns.a, keys.client, "udp", false), 0);
  ASSERT_GE(server->AddConn(conns.b, keys.server, "udp", false), 0);

  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto st = client->session().OpenStream("echo:7");
        EXPECT_TRUE(st.ok());
        StreamIO io(co_await asio::this_coro::executor, *st);
        // Write and read at the same time, so that neither side's window fills up.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&io, &data]() -> awaitable<void> {
              // Captures io and data by reference: io lives in the outer coroutine's frame, which
              // is waiting in ReadToEnd for an end that the echo sends after this half-close.
              auto w = co_await io.Write(data);
              EXPECT_FALSE(w.err);
              (void)io.CloseWrite();
            },
            asio::detached);
        echoed = co_await ReadToEnd(io);
        // Closing both runners and cancelling the guard leaves the loop without work, so run_for
        // can return long before its 20 seconds are up.
        client->Close();
        server->Close();
        guard.cancel();
      },
      asio::detached);
  ctx.run_for(std::chrono::seconds(20));
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_EQ(echoed, data);
  EXPECT_TRUE(client->session().Done());
  // An assertion rather than an expectation, because the next lines index the first two entries.
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "udp up");
  EXPECT_EQ(paths[1], "udp down: session closed");
  // Strictly greater than the 1048576 payload bytes, so the counter has to cover more than the
  // stream data alone.
  EXPECT_GT(server->session().Stats(base::Now()).BytesRecv, data.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunnerTransfer, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "tcp" : "udp"; });

}  // namespace
}  // namespace mirvak::session
