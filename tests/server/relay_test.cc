// The TCP relay's gathered destination writes: when it writes, that what it writes keeps the
// client's order byte for byte and is followed by the half-close, and that a destination that
// does not read holds the client back instead of filling the server's memory.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net_fixture.h"
#include "server/streams.h"
#include "session_net/stream_io.h"

namespace mirvak::server {
namespace {

using namespace testing;
using asio::ip::tcp;

Options allowingLoopback() {
  Options o = LoopbackOptions();
  o.allowPrivate = true;
  return o;
}

TEST(WriteGather, WritesAtOnceAfterQuietAndGathersWhileBytesKeepComing) {
  const base::TimePoint t0 = base::Now();
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  struct step {
    int wroteAt;  // ms of the previous write (-1: none yet)
    std::size_t held;
    int now;
    int flushAt;  // the answer, in ms
  };
  const step cases[] = {
      {-1, 1, 0, 0},          // the first bytes of a stream go at once
      {0, 100, 1, 2},         // bytes right after a write wait for the gathering time
      {0, 100, 2, 2},         // ... and go when it is over
      {0, 100, 7, 7},         // after a quiet spell: at once
      {0, 64 * 1024, 1, 1},   // a full gather goes at once
      {10, 64 * 1024 - 1, 11, 12},
  };
  for (const step& c : cases) {
    SCOPED_TRACE("wrote at " + std::to_string(c.wroteAt) + ", held " + std::to_string(c.held) +
                 ", now " + std::to_string(c.now));
    WriteGather g(64 * 1024, std::chrono::milliseconds(2));
    if (c.wroteAt >= 0) g.Wrote(ms(c.wroteAt));
    EXPECT_EQ(g.FlushAt(c.held, ms(c.now)), ms(c.flushAt));
  }
}

// The client writes `data` in small pieces a little apart (so that the server gathers them
// across several packet batches), half-closes right after the last one, and reads the echo.
asio::awaitable<void> dribble(std::shared_ptr<session::Driver> d, std::string dest,
                              const base::Bytes& data, std::shared_ptr<Exchange> out,
                              std::shared_ptr<bool> done) {
  auto ex = co_await asio::this_coro::executor;
  auto st = d->OpenStream(dest);
  if (!st) {
    out->err = st.error().Message();
    *done = true;
    co_return;
  }
  session::StreamIO io(ex, *st);
  asio::steady_timer gap(ex);
  std::size_t off = 0;
  for (std::size_t i = 0; off < data.size(); i++) {
    const std::size_t n = std::min<std::size_t>(data.size() - off, 1 + (i * 577) % 1500);
    auto w = co_await io.Write(base::ByteView(data).subspan(off, n));
    if (w.err) {
      out->err = w.err.Message();
      *done = true;
      co_return;
    }
    off += n;
    if (i % 4 == 3) {
      gap.expires_after(std::chrono::microseconds(300));
      co_await gap.async_wait(session::kAsTuple);
    }
  }
  (void)io.CloseWrite();
  base::Bytes buf(65536);
  for (;;) {
    auto r = co_await io.Read(buf);
    if (!r) {
      if (!base::Is(r.error(), session::kEOF)) out->err = r.error().Message();
      break;
    }
    out->got.insert(out->got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  (void)io.Close();
  *done = true;
}

TEST(ServerRelay, GatheredWritesKeepOrderAndEndWithTheHalfClose) {
  ServerFixture f(allowingLoopback());
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  // Several streams at once, so that gathers of different streams interleave on the loop.
  constexpr int kStreams = 3;
  std::vector<base::Bytes> data;
  std::vector<std::shared_ptr<Exchange>> outs;
  std::vector<std::shared_ptr<bool>> done;
  for (int i = 0; i < kStreams; i++) {
    data.push_back(Pattern(150000 + 7919 * static_cast<std::size_t>(i), 40 + i));
    outs.push_back(std::make_shared<Exchange>());
    done.push_back(std::make_shared<bool>(false));
  }
  for (int i = 0; i < kStreams; i++) {
    asio::co_spawn(f.io, dribble(d, echo.addr(), data[i], outs[i], done[i]), asio::detached);
  }
  ASSERT_TRUE(RunUntil(
      f.io,
      [&] {
        for (auto& x : done) {
          if (!*x) return false;
        }
        return echo.received.size() == static_cast<std::size_t>(kStreams);
      },
      20s));
  for (int i = 0; i < kStreams; i++) {
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_EQ(outs[i]->err, "");
    EXPECT_TRUE(outs[i]->got == data[i]) << "echo of " << outs[i]->got.size() << " bytes";
  }
  // The destination saw each stream's bytes, all of them and in order, before its end.
  std::vector<base::Bytes> got = echo.received;
  for (int i = 0; i < kStreams; i++) {
    bool found = false;
    for (const auto& g : got) found = found || g == data[i];
    EXPECT_TRUE(found) << "stream " << i << " did not reach the destination whole";
  }
  (void)d->Close();
}

// A destination that accepts and reads nothing until told to, then reads everything.
struct stalledPeer {
  explicit stalledPeer(asio::io_context& io)
      : acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), go(io) {
    go.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  }
  asio::awaitable<void> serve() {
    auto [ec, s] = co_await acc.async_accept(session::kAsTuple);
    if (ec) co_return;
    asio::error_code ignored;
    s.set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
    (void)co_await go.async_wait(session::kAsTuple);
    base::Bytes buf(65536);
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), session::kAsTuple);
      if (rec) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    ended = true;
  }
  tcp::acceptor acc;
  asio::steady_timer go;
  base::Bytes got;
  bool ended = false;
};

asio::awaitable<void> pushAll(std::shared_ptr<session::Driver> d, std::string dest,
                              const base::Bytes& data, std::shared_ptr<std::size_t> written,
                              std::shared_ptr<std::string> err) {
  auto ex = co_await asio::this_coro::executor;
  auto st = d->OpenStream(dest);
  if (!st) {
    *err = st.error().Message();
    co_return;
  }
  session::StreamIO io(ex, *st);
  while (*written < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - *written, 256 * 1024);
    auto w = co_await io.Write(base::ByteView(data).subspan(*written, n));
    *written += w.n;
    if (w.err) {
      *err = w.err.Message();
      co_return;
    }
  }
  (void)io.CloseWrite();
  // Keep the stream until the destination has read everything (its end closes the stream).
  base::Bytes buf(1024);
  for (;;) {
    auto r = co_await io.Read(buf);
    if (!r) break;
  }
}

TEST(ServerRelay, DestinationThatDoesNotReadHoldsTheClientBack) {
  ServerFixture f(allowingLoopback());
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);
  stalledPeer peer(f.io);
  const base::Bytes data = Pattern(96 << 20, 77);
  auto written = std::make_shared<std::size_t>(0);
  auto err = std::make_shared<std::string>();
  asio::co_spawn(f.io, pushAll(d, peer.addr(), data, written, err), asio::detached);
  // The client runs into the stream's window (8 MiB) plus what the relay and the sockets
  // hold, and stays there while the destination reads nothing.
  RunFor(f.io, 3s);
  const std::size_t stalled = *written;
  RunFor(f.io, 1s);
  EXPECT_EQ(*written, stalled) << "the client kept writing into a destination that reads nothing";
  EXPECT_LT(stalled, std::size_t{40} << 20) << "the server took far more than its window";
  EXPECT_GT(stalled, std::size_t{1} << 20) << "the stream barely moved at all";
  EXPECT_EQ(*err, "");
  // Once it reads, every byte arrives, in order, and then the end.
  peer.go.cancel();
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return peer.ended; }, 60s))
      << "got " << peer.got.size() << " of " << data.size();
  EXPECT_EQ(*err, "");
  EXPECT_TRUE(peer.got == data) << "got " << peer.got.size() << " of " << data.size();
  (void)d->Close();
}

}  // namespace
}  // namespace mirvak::server
