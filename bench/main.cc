// mirvak-bench main: routes OpenSSL's allocations through the allocation counter, runs the
// benchmarks with the console reporter, then prints the registered throughput ratios of
// this run (best repetition of each side). For steady ratios on a busy machine run
//   mirvak-bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include "bench_util.h"

namespace mirvak::bench {
void countAllocation();
std::vector<std::pair<std::string, std::string>>& ratios();
}  // namespace mirvak::bench

namespace {

void* countingMalloc(std::size_t n, const char*, int) {
  mirvak::bench::countAllocation();
  return std::malloc(n);
}
void* countingRealloc(void* p, std::size_t n, const char*, int) {
  mirvak::bench::countAllocation();
  return std::realloc(p, n);
}
void plainFree(void* p, const char*, int) { std::free(p); }

// The console reporter that also keeps each benchmark's bytes per second.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.run_type == Run::RT_Iteration) {
        // With repetitions, the best run: on a shared machine the slow ones measure the load.
        double& best = best_[r.run_name.str()];
        if (it->second.value > best) best = it->second.value;
      } else if (r.aggregate_name == "median") {
        median_[r.run_name.str()] = it->second.value;  // when only aggregates are reported
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    bool header = false;
    const bool useBest = !best_.empty();
    const std::map<std::string, double>& rates = useBest ? best_ : median_;
    for (const auto& [num, den] : mirvak::bench::ratios()) {
      auto n = rates.find(num), d = rates.find(den);
      if (n == rates.end() || d == rates.end() || d->second <= 0) continue;
      if (!header) {
        std::printf("\nthroughput ratios (this run, %s)\n",
                    useBest ? "best repetition" : "medians");
        header = true;
      }
      std::printf("  %-28s / %-28s = %.3f\n", num.c_str(), den.c_str(), n->second / d->second);
    }
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
  if (CRYPTO_set_mem_functions(countingMalloc, countingRealloc, plainFree) != 1) {
    std::fprintf(stderr, "mirvak-bench: OpenSSL allocations are not counted\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
