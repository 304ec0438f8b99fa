// Contains over a mix of addresses: about a tenth inside the list, the rest anywhere.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "split/split.h"

namespace {

std::vector<std::uint32_t> v4Addresses() {
  std::mt19937 rng(7);
  auto list = mirvak::split::Iran(false);
  std::vector<std::uint32_t> out(4096);
  for (std::size_t i = 0; i < out.size(); i++) {
    if (i % 10 == 0) {
      const auto& p = list[rng() % list.size()];
      std::uint32_t a = std::uint32_t{p.addr[0]} << 24 | std::uint32_t{p.addr[1]} << 16 |
                        std::uint32_t{p.addr[2]} << 8 | p.addr[3];
      out[i] = a + (rng() & ((1u << (32 - p.bits)) - 1));
    } else {
      out[i] = static_cast<std::uint32_t>(rng());
    }
  }
  return out;
}

void BM_SplitContainsV4(benchmark::State& state) {
  auto addrs = v4Addresses();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += mirvak::split::ContainsV4(addrs[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SplitContainsV4);

void BM_SplitContainsV6(benchmark::State& state) {
  std::mt19937_64 rng(9);
  auto list = mirvak::split::Iran(true);
  std::vector<std::array<std::uint8_t, 16>> addrs(4096);
  for (std::size_t i = 0; i < addrs.size(); i++) {
    if (i % 10 == 0) {
      addrs[i] = list[rng() % list.size()].addr;
      addrs[i][15] = static_cast<std::uint8_t>(rng());
    } else {
      addrs[i][0] = 0x20;
      for (std::size_t b = 1; b < 16; b++) addrs[i][b] = static_cast<std::uint8_t>(rng());
    }
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += mirvak::split::ContainsV6(addrs[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SplitContainsV6);

}  // namespace
