// The awaitable stream adapter: coroutines on one Asio loop read and write session streams,
// waiting without blocking the loop, while a pump coroutine drives a client and a server core
// over in-memory paths.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

#include "session/harness.h"
#include "session_net/stream_io.h"

namespace mirvak::session {
namespace {

using asio::awaitable;
using asio::use_awaitable;

base::Bytes Pattern(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return b;
}

// Drives the pair in virtual time, 1 ms per turn of the loop, until stop is set.
awaitable<void> Pump(Pair& pr, const bool& stop) {
  while (!stop) {
    pr.RunFor(1ms);
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
  }
}

awaitable<base::Bytes> ReadToEnd(StreamIO& io, base::Error& err) {
  base::Bytes got;
  std::uint8_t buf[3000];
  for (;;) {
    auto r = co_await io.Read(buf);
    if (!r) {
      if (!base::Is(r.error(), kEOF)) err = r.error();
      co_return got;
    }
    got.insert(got.end(), buf, buf + *r);
  }
}

TEST(StreamIO, WriteWaitsForTheWindowWithoutBlockingTheLoop) {
  asio::io_context ctx;
  Config small;
  small.StreamWindow = 64 * 1024;  // the server grants 64 KiB per stream
  Pair pr({}, small);
  pr.AddLink(false, 5ms);
  bool stop = false;
  const base::Bytes data = Pattern(1 << 20);
  base::Bytes got;
  base::Error readErr;
  WriteResult wr;
  int ticks = 0;
  bool writeDone = false;

  asio::co_spawn(ctx, Pump(pr, stop), asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto st = pr.client->OpenStream("sink:1");
        EXPECT_TRUE(st.ok());
        StreamIO io(co_await asio::this_coro::executor, *st);
        wr = co_await io.Write(data);
        EXPECT_FALSE(io.CloseWrite());
        writeDone = true;
      },
      asio::detached);
  // Another coroutine keeps running while the writer waits: the loop is never blocked.
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        while (!writeDone) {
          ticks++;
          co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        }
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        while (pr.accepted.empty()) {
          co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        }
        StreamIO io(co_await asio::this_coro::executor, pr.accepted[0]);
        got = co_await ReadToEnd(io, readErr);
        stop = true;
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(wr.n, data.size());
  EXPECT_FALSE(wr.err);
  EXPECT_FALSE(readErr);
  EXPECT_EQ(got, data);
  EXPECT_GT(ticks, 10);
}

TEST(StreamIO, WaitingReadEndsWithTheSessionError) {
  asio::io_context ctx;
  Pair pr;
  pr.AddLink(false, 5ms);
  bool stop = false;
  base::Error readErr;
  base::Bytes got;
  asio::co_spawn(ctx, Pump(pr, stop), asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto st = pr.client->OpenStream("idle:1");
        StreamIO io(co_await asio::this_coro::executor, *st);
        got = co_await ReadToEnd(io, readErr);
        stop = true;
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        while (pr.accepted.empty()) {
          co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        }
        StreamIO io(co_await asio::this_coro::executor, pr.accepted[0]);
        auto w = co_await io.Write(base::AsBytes("partial"));
        EXPECT_EQ(w.n, 7u);
        // Give the bytes time to arrive, then close the client session under the reader.
        for (int i = 0; i < 200; i++) {
          co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        }
        EXPECT_FALSE(pr.client->Close(pr.now));
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(std::string(base::AsText(got)), "partial");
  EXPECT_EQ(readErr.Message(), "session closed");
}

TEST(StreamIO, CancelledReadReturnsCanceledAndLosesNothing) {
  asio::io_context ctx;
  Single t;
  auto st = *t.s->OpenStream("a:1");
  StreamIO io(ctx.get_executor(), st);
  std::uint8_t buf[16];
  asio::cancellation_signal sig;
  std::optional<base::Result<std::size_t>> first;
  asio::co_spawn(
      ctx, [&]() -> awaitable<void> { first.emplace(co_await io.Read(buf)); },
      asio::bind_cancellation_slot(sig.slot(), asio::detached));
  ctx.poll();
  ASSERT_FALSE(first.has_value());  // nothing to read: the Read waits
  sig.emit(asio::cancellation_type::terminal);
  ctx.poll();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->ok());
  EXPECT_TRUE(base::Is(first->error(), kIOCanceled));
  // Data that arrives afterwards is there for the next Read.
  t.Deliver({StreamF(0, 0, "kept")});
  std::string second;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto r = co_await io.Read(buf);
        if (r) second.assign(reinterpret_cast<char*>(buf), *r);
      },
      asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(second, "kept");
}

// A session destroyed without being closed still ends the operations waiting on its
// streams, with its closing error, instead of leaving them parked for ever.
TEST(StreamIO, WaitingOperationsEndWhenTheSessionIsDestroyed) {
  asio::io_context ctx;
  Config cfg;
  cfg.SessionBuffer = 1000;  // the writer finds the budget used up and waits
  Single t(cfg);
  auto rs = *t.s->OpenStream("r:1");
  auto ws = *t.s->OpenStream("w:1");
  StreamIO rio(ctx.get_executor(), rs), wio(ctx.get_executor(), ws);
  std::uint8_t buf[16];
  const base::Bytes data(5000, 0x5a);
  std::optional<base::Result<std::size_t>> read;
  std::optional<WriteResult> wrote;
  asio::co_spawn(
      ctx, [&]() -> awaitable<void> { read.emplace(co_await rio.Read(buf)); }, asio::detached);
  asio::co_spawn(
      ctx, [&]() -> awaitable<void> { wrote.emplace(co_await wio.Write(data)); }, asio::detached);
  ctx.poll();
  ASSERT_FALSE(read.has_value());
  ASSERT_FALSE(wrote.has_value());
  t.s.reset();
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error().Message(), "session closed");
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(wrote->n, 1000u);
  EXPECT_EQ(wrote->err.Message(), "session closed");
}

}  // namespace
}  // namespace mirvak::session
