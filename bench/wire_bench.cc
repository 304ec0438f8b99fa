// Frame encoding and decoding benchmarks: the packet builder's and the receive path's view.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "wire/frame.h"

namespace mirvak::bench {
namespace {

using wire::AckRange;
using wire::Frame;

// A full data packet's frames: an ACK of two ranges, then 1300 bytes of stream data.
constexpr std::size_t kStreamBytes = 1300;

struct StreamPacket {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kStreamBytes, 0x61);
  Frame ack{.Type = wire::kTypeAck, .Ranges = {{1000, 1041}, {900, 990}}, .AckDelay = 250};
  Frame stream{.Type = wire::kTypeStream, .StreamID = 4, .Offset = 1 << 24};

  StreamPacket() { stream.Data = data; }
  base::Bytes encode() const {
    base::Bytes buf;
    wire::Append(buf, ack);
    wire::Append(buf, stream);
    return buf;
  }
};

void BM_AppendStreamPacket(benchmark::State& state) {
  StreamPacket p;
  base::Bytes buf;
  buf.reserve(1500);
  AllocCounter allocs;
  for (auto _ : state) {
    buf.clear();
    wire::Append(buf, p.ack);
    wire::Append(buf, p.stream);
    p.stream.Offset += kStreamBytes;
    benchmark::DoNotOptimize(buf.data());
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_AppendStreamPacket);

void BM_ParseStreamPacket(benchmark::State& state) {
  const StreamPacket p;
  const base::Bytes plaintext = p.encode();
  std::vector<Frame> frames;
  if (wire::Parse(plaintext, frames)) std::abort();  // warm up the frame vector
  AllocCounter allocs;
  for (auto _ : state) {
    base::Error err = wire::Parse(plaintext, frames);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(frames.data());
  }
  allocs.Report(state);
  if (frames.size() != 2 || frames[1].Data.size() != kStreamBytes) {
    state.SkipWithError("wrong parse");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_ParseStreamPacket);

void BM_ParseAck32(benchmark::State& state) {
  Frame ack{.Type = wire::kTypeAck, .AckDelay = 1234};
  std::uint64_t hi = 1u << 30;
  for (std::size_t i = 0; i < wire::kMaxAckRanges; i++) {
    ack.Ranges.push_back(AckRange{hi - 3 * i, hi});
    hi -= 3 * i + 5;
  }
  base::Bytes plaintext;
  wire::Append(plaintext, ack);
  std::vector<Frame> frames;
  if (wire::Parse(plaintext, frames)) std::abort();
  AllocCounter allocs;
  for (auto _ : state) {
    base::Error err = wire::Parse(plaintext, frames);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(frames.data());
  }
  allocs.Report(state);
  if (frames.size() != 1 || frames[0].Ranges != ack.Ranges) state.SkipWithError("wrong parse");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_ParseAck32);

}  // namespace
}  // namespace mirvak::bench
