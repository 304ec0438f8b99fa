#pragma once

// Helpers for the transport tests: run a coroutine to completion on a test loop, loopback
// listeners, and a scripted byte stream.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "transport/conn.h"
#include "transport/socket.h"

namespace mirvak::transport::testing {

// Runs the loop until `task` has finished (or a 20 s guard passes, which fails the test)
// and returns its value.
template <typename T>
T RunTask(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!out && std::chrono::steady_clock::now() < guard) {
    io.restart();  // the loop stops when it runs out of work
    io.run_one_for(std::chrono::milliseconds(20));
  }
  if (!out) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return std::move(*out);
}

// Runs the loop until done() is true or 20 s have passed; returns done().
template <typename Pred>
bool RunUntil(asio::io_context& io, Pred done) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < guard) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Bytes 0, 1, 2, ... (mod 251) offset by `seed`, so that packets differ from each other.
inline base::Bytes Pattern(std::size_t n, std::uint8_t seed = 0) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return b;
}

// The stream framing of one packet, built independently of the code under test.
inline base::Bytes Frame(const base::Bytes& p) {
  base::Bytes out{static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())};
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A TCP listener on 127.0.0.1 (or ::1) with an ephemeral port, accepting synchronously
// on the test thread after the dial has been started.
struct TCPListener {
  explicit TCPListener(asio::io_context& io, const char* ip = "127.0.0.1")
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(ip), 0)) {}
  std::uint16_t Port() const { return acceptor.local_endpoint().port(); }
  std::string Addr() const { return JoinHostPort(acceptor.local_endpoint().address(), Port()); }
  asio::ip::tcp::acceptor acceptor;
};

// Blocking helpers on a raw peer socket (the far side in tests).
inline base::Bytes ReadExactly(asio::ip::tcp::socket& s, std::size_t n) {
  base::Bytes b(n);
  asio::read(s, asio::buffer(b));
  return b;
}

// What a ScriptedNetConn saw; shared so that it outlives the connection.
struct ScriptRecord {
  base::Bytes written;
  int writeCalls = 0;
  bool closed = false;
};

// A NetConn that hands out a scripted list of chunks, one per Read, then an end (kEOF
// by default), and records everything written to it.
class ScriptedNetConn final : public NetConn {
 public:
  explicit ScriptedNetConn(std::vector<base::Bytes> chunks, base::Error end = kEOF)
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}
  std::shared_ptr<ScriptRecord> record = std::make_shared<ScriptRecord>();

  Task<base::Result<std::size_t>> Read(base::MutableByteView buf) override {
    if (record->closed) co_return kClosed;
    if (chunks_.empty()) co_return end_;
    base::Bytes& c = chunks_.front();
    const std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  Task<WriteResult> WriteV(std::span<const base::ByteView> pieces) override {
    if (record->closed) co_return WriteResult{0, kClosed};
    std::size_t n = 0;
    for (auto p : pieces) {
      record->written.insert(record->written.end(), p.begin(), p.end());
      n += p.size();
    }
    ++record->writeCalls;
    co_return WriteResult{n, {}};
  }
  base::Error CloseWrite() override { return {}; }
  base::Error Close() override {
    if (record->closed) return kClosed;
    record->closed = true;
    return {};
  }
  base::Error SetDeadline(base::TimePoint) override { return {}; }
  std::string RemoteAddr() const override { return "scripted:1"; }
  std::string LocalAddr() const override { return "scripted:0"; }

 private:
  std::deque<base::Bytes> chunks_;
  base::Error end_;
};

}  // namespace mirvak::transport::testing
