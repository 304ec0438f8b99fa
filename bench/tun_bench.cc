// The stack's hot paths: TCP data in (segments from the program, read by the handler) and
// TCP data out (the handler's writes segmented, then acknowledged), with the allocations
// per iteration counted: in steady state both must be zero.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "tun/checksum.h"
#include "tun/packet.h"
#include "tun/stack.h"

namespace mirvak::bench {
namespace {

using namespace mirvak::tun;

const std::uint8_t kClient[4] = {198, 18, 0, 1};
const std::uint8_t kServer[4] = {198, 51, 100, 7};

// Writes an IPv4 TCP segment from the client into p (room for 40 + data bytes).
std::size_t segment(std::uint8_t* p, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                    std::size_t dataLen, const std::uint8_t* opts = nullptr,
                    std::size_t optLen = 0) {
  const IpAddr src = IpAddr::V4(kClient), dst = IpAddr::V4(kServer);
  const std::size_t thl = 20 + optLen;
  WriteIpHeader(p, src, dst, kProtoTcp, thl + dataLen);
  std::uint8_t* t = p + 20;
  Store16(t, 40000);
  Store16(t + 2, 443);
  Store32(t + 4, seq);
  Store32(t + 8, ack);
  t[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  t[13] = flags;
  Store16(t + 14, 65535);
  Store16(t + 16, 0);
  Store16(t + 18, 0);
  if (optLen) std::memcpy(t + 20, opts, optLen);
  for (std::size_t i = 0; i < dataLen; i++) t[thl + i] = static_cast<std::uint8_t>(i);
  Store16(t + 16, Finish(Sum({t, thl + dataLen},
                             PseudoHeaderSum(src.view(), dst.view(), kProtoTcp,
                                             static_cast<std::uint32_t>(thl + dataLen)))));
  return 20 + thl + dataLen;
}

// One established connection (window scale 7, SACK) and its handler's pointer.
struct Conn {
  std::unique_ptr<IpStack> stack;
  TcpConn* c = nullptr;
  std::uint32_t cseq = 1000;
  std::uint32_t sseq = 0;
  base::TimePoint now = base::TimePoint{} + std::chrono::hours(1);

  Conn() {
    StackConfig cfg;
    cfg.secret = {9};
    stack = std::make_unique<IpStack>(cfg, StackHooks{[this](TcpConn& k) {
                                                        c = &k;
                                                        return true;
                                                      },
                                                      {},
                                                      {}});
    std::uint8_t p[128];
    const std::uint8_t opts[] = {2, 4, 5, 180, 1, 3, 3, 7, 1, 1, 4, 2};
    stack->Input({p, segment(p, cseq, 0, kSyn, 0, opts, sizeof opts)}, now);
    stack->Flush();
    IpPacket ip;
    TcpSegment sa;
    (void)ParseIp(stack->Front()->bytes(), ip);
    (void)ParseTcp(ip, sa);
    stack->Pop();
    cseq++;
    sseq = sa.seq + 1;
    stack->Input({p, segment(p, cseq, sseq, kAck, 0)}, now);
    stack->Flush();
  }
  void drain() {
    while (stack->Front()) stack->Pop();
  }
};

// Full segments from the program; the handler reads after every 16 (one device batch).
void BM_StackInput(benchmark::State& state) {
  constexpr std::size_t kSegs = 4096;
  constexpr std::size_t kLen = 1460;
  std::vector<std::uint8_t> pkts(kSegs * 1500);
  std::vector<std::uint8_t> sink(65536);
  auto conn = std::make_unique<Conn>();
  auto build = [&] {
    for (std::size_t i = 0; i < kSegs; i++) {
      segment(&pkts[i * 1500], conn->cseq + static_cast<std::uint32_t>(i * kLen), conn->sseq,
              kAck, kLen);
    }
  };
  build();
  // Warm-up: one pass grows the receive ring to its size; the next pass is measured.
  for (std::size_t k = 0; k < kSegs; k++) {
    conn->stack->Input({&pkts[k * 1500], 1500}, conn->now);
    if ((k + 1) % 16 == 0) {
      conn->stack->Flush();
      conn->drain();
      while (conn->c->Read(sink).status == Io::kOk) {
      }
    }
  }
  conn->cseq += static_cast<std::uint32_t>(kSegs * kLen);
  build();
  std::size_t i = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    std::uint8_t* p = &pkts[i * 1500];
    conn->stack->Input({p, 1500}, conn->now);
    // The peer's part: the packet is reused one lap later, its sequence number moved on
    // and its checksum updated incrementally (RFC 1624).
    const std::uint32_t seq = Load32(p + 24);
    const std::uint32_t next = seq + static_cast<std::uint32_t>(kSegs * kLen);
    Store32(p + 24, next);
    std::uint32_t c = static_cast<std::uint16_t>(~Load16(p + 36));
    c += static_cast<std::uint16_t>(~(seq >> 16)) + static_cast<std::uint16_t>(~seq);
    c += (next >> 16) + (next & 0xffff);
    Store16(p + 36, Finish(c));
    if (++i % 16 == 0) {
      conn->stack->Flush();
      conn->drain();
      while (conn->c->Read(sink).status == Io::kOk) {
      }
    }
    if (i == kSegs) i = 0;
  }
  allocs.Report(state);
  std::uint64_t drops = 0;
  for (auto d : conn->stack->counters().drops) drops += d;
  state.counters["drops"] = static_cast<double>(drops);
  state.counters["rcvbuf"] = static_cast<double>(conn->c->recvLimit());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLen));
}
BENCHMARK(BM_StackInput);

// The handler writes ten segments' worth; the stack segments them; the program
// acknowledges all of them with one ACK.
void BM_StackOutput(benchmark::State& state) {
  constexpr std::size_t kChunk = 10 * 1460;
  std::vector<std::uint8_t> data(kChunk, 0x61);
  Conn conn;
  std::uint8_t ack[64];
  auto once = [&] {
    (void)conn.c->Write(data);
    conn.stack->Flush();
    conn.drain();
    conn.sseq += kChunk;
    conn.stack->Input({ack, segment(ack, conn.cseq, conn.sseq, kAck, 0)}, conn.now);
    conn.stack->Flush();
  };
  // Warm-up: the output queue's buffers and the send ring are allocated once.
  for (int k = 0; k < 2000; k++) once();
  AllocCounter allocs;
  for (auto _ : state) once();
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_StackOutput);

void BM_Checksum(benchmark::State& state) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(Finish(Sum(b)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(1460)->Arg(65535);

}  // namespace
}  // namespace mirvak::bench
