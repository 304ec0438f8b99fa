#pragma once

// Helpers shared by the benchmarks of mirvak-bench.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

namespace mirvak::bench {

// The number of heap allocations made so far by this process: every operator new, and
// every allocation of OpenSSL (its memory functions are routed through the same counter
// when the binary starts). Thread-safe.
std::uint64_t AllocationCount();

// Measures the heap allocations of a benchmark's timed loop. Construct it right before the
// loop and call Report after it: it sets the counter "allocs/iter" (allocations per
// iteration; 0 when the loop allocates nothing).
class AllocCounter {
 public:
  AllocCounter() : start_(AllocationCount()) {}
  void Report(benchmark::State& state) const {
    const double n = static_cast<double>(AllocationCount() - start_);
    state.counters["allocs/iter"] =
        benchmark::Counter(state.iterations() ? n / static_cast<double>(state.iterations()) : n);
  }

 private:
  std::uint64_t start_;
};

// Asks for a line in the ratio table printed after all benchmarks have run: the throughput
// (bytes per second) of `numerator` divided by that of `denominator`, both full benchmark
// names as printed (for instance "BM_Seal/1350"). Call from a static initializer.
bool RegisterRatio(std::string numerator, std::string denominator);

}  // namespace mirvak::bench
