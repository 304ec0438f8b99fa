// The session path as the tunnel runs it: a client and a server Driver on one Asio loop, joined
// by a connected UDP socket pair on loopback, one bulk stream written through StreamIO by one
// coroutine and read through StreamIO by another (the way the server's relays drive their
// streams). Both ends share the thread, as in BM_SessionBulk, so the rate is what one core
// does for both sides: sealing, opening, the cores, the drivers, the awaitable adapters and
// the socket calls.
//
// Counters, per data packet the client sent in the timed loop:
//   allocs/packet  heap allocations (operator new and OpenSSL's), which must be 0 once warm;
//   wakes/packet   times the writer coroutine resumed from waiting for room (each resume is a
//                  timer cancellation, a posted handler and a coroutine switch);
//   back/packet    packets the server sent back (its ACKs).
// The byte pattern is checked at the reader, so a fast figure cannot hide a broken stream.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "crypto/noise.h"
#include "crypto/packet.h"
#include "session/session.h"
#include "session_keys.h"
#include "session_net/driver.h"
#include "session_net/stream_io.h"
#include "transport/socket.h"

namespace mirvak::bench {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using session::Driver;
using session::Session;

// The stream's bytes repeat with a prime period, so that a lost, repeated or misplaced piece
// of any packet-sized length shows; kPattern holds one period plus the longest read.
constexpr std::size_t kPeriod = 65521;
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kWriteSize = 64 * 1024;

const base::Bytes& pattern() {
  static const base::Bytes p = [] {
    base::Bytes b(kPeriod + kReadSize);
    std::uint32_t x = 0x9e3779b9;
    for (std::size_t i = 0; i < kPeriod; i++) {
      x = x * 1664525 + 1013904223;
      b[i] = static_cast<std::uint8_t>(x >> 24);
    }
    for (std::size_t i = kPeriod; i < b.size(); i++) b[i] = b[i - kPeriod];
    return b;
  }();
  return p;
}

struct DriverBulk {
  DriverBulk() : keys(MakeSessionKeys(0x31, 0x42)) {
    auto ex = io.get_executor();
    udp::socket a(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket b(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Loopback drops what the receiving socket cannot hold; room for a window of packets.
    a.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    b.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    a.set_option(asio::socket_base::send_buffer_size(8 << 20));
    b.set_option(asio::socket_base::send_buffer_size(8 << 20));
    a.connect(b.local_endpoint());
    b.connect(a.local_endpoint());
    session::Config ccfg;
    ccfg.NoPadding = true;
    session::Config scfg = ccfg;
    scfg.OnStream = [this, ex](std::shared_ptr<session::Stream> st) {
      asio::co_spawn(ex, reader(ex, std::move(st)), asio::detached);
    };
    client = Driver::New(ex, Session::newSession(keys.client, true, session::kDefaultStreamWindow,
                                                 ccfg, base::Now()));
    server = Driver::New(ex, Session::newSession(keys.server, false, session::kDefaultStreamWindow,
                                                 scfg, base::Now()));
    client->AddPath(transport::NewUDPConn(std::move(a)), keys.client, "udp", false);
    server->AddPath(transport::NewUDPConn(std::move(b)), keys.server, "udp", false);
    auto st = client->OpenStream("bulk:1");
    if (!st) std::abort();
    asio::co_spawn(ex, writer(ex, std::move(*st)), asio::detached);
  }

  ~DriverBulk() {
    stop = true;
    (void)client->Close();
    (void)server->Close();
    io.run_for(200ms);
  }

  asio::awaitable<void> writer(asio::any_io_executor ex, std::shared_ptr<session::Stream> st) {
    session::StreamIO sio(ex, st);
    const base::Bytes& pat = pattern();
    std::uint64_t off = 0;
    while (!stop) {
      session::WriteResult w =
          co_await sio.Write(base::ByteView(pat.data() + off % kPeriod, kWriteSize));
      if (w.err) co_return;
      off += kWriteSize;
    }
  }

  asio::awaitable<void> reader(asio::any_io_executor ex, std::shared_ptr<session::Stream> st) {
    session::StreamIO sio(ex, st);
    base::Bytes buf(kReadSize);
    const base::Bytes& pat = pattern();
    for (;;) {
      base::Result<std::size_t> r = co_await sio.Read(buf);
      if (!r) co_return;
      if (std::memcmp(buf.data(), pat.data() + received % kPeriod, *r) != 0) corrupt = true;
      received += *r;
    }
  }

  // Runs the loop until `bytes` more have been read at the server.
  void transfer(std::uint64_t bytes) {
    const std::uint64_t goal = received + bytes;
    while (received < goal && !corrupt && !client->Done() && !server->Done()) io.run_one();
  }

  asio::io_context io;
  SessionKeys keys;
  std::shared_ptr<Driver> client, server;
  bool stop = false;
  bool corrupt = false;
  std::uint64_t received = 0;
};

void BM_DriverBulk(benchmark::State& state) {
  DriverBulk b;
  constexpr std::uint64_t kChunk = 1 << 20;
  b.transfer(32 * kChunk);  // warm up: past startup, buffers, pools and frames at their size
  const std::uint64_t sentBefore = b.client->Stats().PacketsSent;
  const std::uint64_t backBefore = b.server->Stats().PacketsSent;
  const std::uint64_t lostBefore = b.client->Stats().PacketsLost;
  const std::uint64_t wakesBefore = session::StreamIOWakes();
  AllocCounter allocs;
  for (auto _ : state) b.transfer(kChunk);
  allocs.Report(state);
  if (b.corrupt) state.SkipWithError("stream bytes differ from what was written");
  if (b.client->Done() || b.server->Done()) state.SkipWithError("session ended");
  const auto st = b.client->Stats();
  const double packets = static_cast<double>(st.PacketsSent - sentBefore);
  auto perPacket = [&](double v) { return benchmark::Counter(packets > 0 ? v / packets : 0); };
  state.counters["allocs/packet"] =
      perPacket(state.counters["allocs/iter"].value * static_cast<double>(state.iterations()));
  state.counters["back/packet"] =
      perPacket(static_cast<double>(b.server->Stats().PacketsSent - backBefore));
  state.counters["lost/packet"] = perPacket(static_cast<double>(st.PacketsLost - lostBefore));
  state.counters["wakes/packet"] =
      perPacket(static_cast<double>(session::StreamIOWakes() - wakesBefore));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_DriverBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mirvak::bench
