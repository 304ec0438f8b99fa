// Packet connections over loopback: UDP datagrams one send per packet against one
// sendmmsg batch, and the stream framing (tcpConn on both ends) against raw Asio socket
// reads and writes of the same bytes.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <vector>

#include "bench_util.h"
#include "transport/conn.h"
#include "transport/protect.h"
#include "transport/socket.h"

namespace mirvak::bench {
namespace {

constexpr std::size_t kBatch = 64;  // what the session's write task sends per wake

// Empties the receiving UDP socket without blocking (recvmmsg, 64 at a time).
void drain(int fd) {
  static std::vector<std::uint8_t> bufs(kBatch * 2048);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs.data() + i * 2048, 2048};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    if (::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr) <= 0) return;
  }
}

struct UDPPair {
  asio::io_context io;
  asio::ip::udp::socket server{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::unique_ptr<transport::Conn> conn;
  UDPPair() {
    server.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    asio::ip::udp::socket client(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(server.local_endpoint());
    conn = transport::NewUDPConn(std::move(client));
  }
};

template <bool kBatched>
void udpWrite(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  UDPPair pair;
  const std::vector<std::uint8_t> packet(size, 0x5a);
  const std::vector<base::ByteView> batch(kBatch, base::ByteView(packet));
  asio::co_spawn(
      pair.io,
      [&]() -> transport::Task<void> {
        AllocCounter counter;
        for (auto _ : state) {
          if constexpr (kBatched) {
            auto res = co_await pair.conn->WritePackets(batch);
            if (res.err) state.SkipWithError(res.err.Message().c_str());
          } else {
            for (const auto& p : batch) {
              if (auto err = co_await pair.conn->WritePacket(p)) {
                state.SkipWithError(err.Message().c_str());
              }
            }
          }
          state.PauseTiming();
          drain(pair.server.native_handle());
          state.ResumeTiming();
        }
        counter.Report(state);
      },
      asio::detached);
  pair.io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * size));
}

void BM_UDPWritePacketLoop(benchmark::State& state) { udpWrite<false>(state); }
void BM_UDPWritePackets(benchmark::State& state) { udpWrite<true>(state); }
BENCHMARK(BM_UDPWritePacketLoop)->Arg(1350);
BENCHMARK(BM_UDPWritePackets)->Arg(1350);

struct TCPPair {
  asio::io_context io;
  asio::ip::tcp::socket a{io}, b{io};
  TCPPair() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    a.set_option(asio::ip::tcp::no_delay(true));
  }
};

// 64 packets written as one batch on one end and read one by one on the other.
void BM_TCPConnBatchRoundTrip(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  TCPPair pair;
  auto writer = transport::NewTCPConn(transport::WrapTCPSocket(std::move(pair.a)));
  auto reader = transport::NewTCPConn(transport::WrapTCPSocket(std::move(pair.b)));
  const std::vector<std::uint8_t> packet(size, 0x5a);
  const std::vector<base::ByteView> batch(kBatch, base::ByteView(packet));
  std::vector<std::uint8_t> buf(65535);
  asio::co_spawn(
      pair.io,
      [&]() -> transport::Task<void> {
        AllocCounter allocs;
        for (auto _ : state) {
          auto res = co_await writer->WritePackets(batch);
          if (res.err) state.SkipWithError(res.err.Message().c_str());
          for (std::size_t i = 0; i < kBatch; ++i) {
            auto n = co_await reader->ReadPacket(buf);
            if (!n || *n != size) state.SkipWithError("short read");
          }
        }
        allocs.Report(state);
      },
      asio::detached);
  pair.io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * size));
}
BENCHMARK(BM_TCPConnBatchRoundTrip)->Arg(1350);

// The direct path: the same bytes (64 frames' worth) written and read with raw Asio, on
// a socket with the same options (no delay, 64 KiB unsent cap).
void BM_RawTCPRoundTrip(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  TCPPair pair;
  const int lowat = transport::kUnsentLowat;
  ::setsockopt(pair.a.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  const std::vector<std::uint8_t> out(kBatch * (size + 2), 0x5a);
  std::vector<std::uint8_t> in(out.size());
  asio::co_spawn(
      pair.io,
      [&]() -> transport::Task<void> {
        for (auto _ : state) {
          co_await asio::async_write(pair.a, asio::buffer(out), asio::use_awaitable);
          co_await asio::async_read(pair.b, asio::buffer(in), asio::use_awaitable);
        }
      },
      asio::detached);
  pair.io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * size));
}
BENCHMARK(BM_RawTCPRoundTrip)->Arg(1350);

const bool kRatios = RegisterRatio("BM_UDPWritePackets/1350", "BM_UDPWritePacketLoop/1350") &&
                     RegisterRatio("BM_TCPConnBatchRoundTrip/1350", "BM_RawTCPRoundTrip/1350");

}  // namespace
}  // namespace mirvak::bench
