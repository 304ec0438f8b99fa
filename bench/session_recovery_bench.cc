// Recovery and congestion-control benchmarks: the per-packet work of the receive side
// (received-packet ranges, ACK building) and of the controller (onSent and onAcked). None of
// it may allocate in steady state; each benchmark reports allocs/iter.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>

#include "bench_util.h"
#include "session/bbr.h"
#include "session/ranges.h"
#include "session/recv_tracker.h"
#include "session/rtt.h"
#include "session/sent_packet.h"

namespace mirvak::bench {
namespace {

using session::rangeSet;

// The packet number of the i-th arrival in each pattern:
//   0: in order;
//   1: every 50th packet lost (a new range every 50 packets; once 256 ranges are held the
//      lowest is dropped each time);
//   2: neighbours swapped (every other arrival is late and fills a one-packet hole).
std::uint64_t arrival(int pattern, std::uint64_t i) {
  switch (pattern) {
    case 1:
      return i + i / 49;
    case 2:
      return i ^ 1;
    default:
      return i;
  }
}

void BM_RangeSetInsert(benchmark::State& state) {
  const int pattern = static_cast<int>(state.range(0));
  rangeSet s(256);
  std::uint64_t i = 0;
  // Fill to the steady state first (the full 256 ranges in the lossy pattern).
  for (; i < 50 * 300; i++) s.add(arrival(pattern, i));
  AllocCounter allocs;
  for (auto _ : state) {
    s.add(arrival(pattern, i++));
    benchmark::DoNotOptimize(s.ranges().data());
  }
  allocs.Report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["ranges"] = static_cast<double>(s.size());
}
BENCHMARK(BM_RangeSetInsert)->Arg(0)->Arg(1)->Arg(2);

// The receiver's per-packet work: duplicate test, onPacket, and an ACK frame built into a
// reused frame every second packet.
void BM_RecvTrackerOnPacket(benchmark::State& state) {
  const int pattern = static_cast<int>(state.range(0));
  session::recvTracker rx;
  wire::Frame ack;
  base::TimePoint now = base::TimePoint{} + std::chrono::seconds(1);
  std::uint64_t i = 0;
  for (; i < 50 * 300; i++) {
    (void)rx.onPacket(arrival(pattern, i), true, now);
    if (rx.unackedCount >= 2) rx.ackFrame(now, ack);
  }
  AllocCounter allocs;
  for (auto _ : state) {
    now += std::chrono::microseconds(10);
    const std::uint64_t pn = arrival(pattern, i++);
    if (!rx.isDuplicate(pn)) (void)rx.onPacket(pn, true, now);
    if (rx.unackedCount >= 2) rx.ackFrame(now, ack);
    benchmark::DoNotOptimize(ack.Ranges.data());
  }
  allocs.Report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RecvTrackerOnPacket)->Arg(0)->Arg(1)->Arg(2);

// The controller's work per packet in steady state: one packet sealed (onSent) and one
// acknowledged (onAcked) with the RTT update before it, with 64 packets in flight on a path
// of 100 Mbit/s and 20 ms.
void BM_BbrOnAck(benchmark::State& state) {
  constexpr int kMss = 1350;
  constexpr std::size_t kWindow = 64;
  const auto gap = std::chrono::nanoseconds(108'000);  // 1350 bytes at 12.5 MB/s
  const auto rttd = std::chrono::milliseconds(20);

  session::rttStats rtt;
  session::bbr cc(kMss, rtt);
  std::array<session::sentPacket, kWindow> ring{};  // pooled records
  base::TimePoint now = base::TimePoint{} + std::chrono::seconds(1);
  std::uint64_t sent = 0;
  std::int64_t inFlight = 0;
  auto step = [&] {
    now += gap;
    if (sent >= kWindow) {
      session::sentPacket& old = ring[sent % kWindow];
      inFlight -= old.size;
      rtt.update(rttd + (now - old.sent) % std::chrono::milliseconds(1), base::Duration{0});
      session::sentPacket* acked[1] = {&old};
      cc.onAcked(std::span<session::sentPacket* const>(acked), inFlight, rtt, now);
    }
    session::sentPacket& p = ring[sent % kWindow];
    p.reset();
    p.pn = sent;
    p.sent = now;
    p.size = kMss;
    cc.onSent(p, inFlight, now);
    inFlight += kMss;
    sent++;
  };
  for (int k = 0; k < 10000; k++) step();
  AllocCounter allocs;
  for (auto _ : state) {
    step();
    benchmark::DoNotOptimize(cc.window());
    benchmark::DoNotOptimize(cc.pacingRate());
  }
  allocs.Report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BbrOnAck);

}  // namespace
}  // namespace mirvak::bench
