// mirvak-bench main: routes OpenSSL's allocations through the allocation counter, runs the
// benchmarks with the console reporter, then prints the registered throughput ratios of
// this run (best repetition of each side). For steady ratios on a busy machine run
//   mirvak-bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <unistd.h>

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

// The display chosen by Google Benchmark's own flags (--benchmark_format, --benchmark_color,
// --benchmark_counters_tabular), read here because the library keeps its flag values to
// itself. Colour follows the library's rule: "auto" means only on a terminal.
struct DisplayFlags {
  std::string format = "console";
  std::string color = "auto";
  bool tabular = false;
};

DisplayFlags readDisplayFlags(int argc, char** argv) {
  DisplayFlags f;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      const std::string prefix = "--" + std::string(name) + "=";
      if (a.substr(0, prefix.size()) != prefix) return std::nullopt;
      return std::string(a.substr(prefix.size()));
    };
    if (auto v = value("benchmark_format")) f.format = *v;
    if (auto v = value("benchmark_color")) f.color = *v;
    if (auto v = value("benchmark_counters_tabular")) f.tabular = *v == "true" || *v == "1";
  }
  return f;
}

std::unique_ptr<benchmark::BenchmarkReporter> makeDisplay(const DisplayFlags& f) {
  if (f.format == "json") return std::make_unique<benchmark::JSONReporter>();
  if (f.format == "csv") {
    // Deprecated by the library but still one of its formats; the flag keeps working.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
  }
  const bool color = f.color == "true" || f.color == "yes" || f.color == "1" ||
                     (f.color == "auto" && ::isatty(STDOUT_FILENO) != 0 &&
                      std::getenv("TERM") != nullptr && std::string(std::getenv("TERM")) != "dumb");
  int opts = benchmark::ConsoleReporter::OO_None;
  if (color) opts |= benchmark::ConsoleReporter::OO_Color;
  if (f.tabular) opts |= benchmark::ConsoleReporter::OO_Tabular;
  return std::make_unique<benchmark::ConsoleReporter>(
      static_cast<benchmark::ConsoleReporter::OutputOptions>(opts));
}

// Passes every report on to the display the flags chose, and keeps each benchmark's bytes
// per second for the ratio table.
class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  explicit RatioReporter(std::unique_ptr<benchmark::BenchmarkReporter> display)
      : display_(std::move(display)) {}

  bool ReportContext(const Context& context) override {
    return display_->ReportContext(context);
  }
  void Finalize() override { display_->Finalize(); }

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
    display_->ReportRuns(runs);
  }

  // Prints the ratio table to `out` (standard error under a machine-readable format, so
  // that standard output stays valid JSON or CSV).
  void PrintRatios(std::FILE* out) const {
    bool header = false;
    const bool useBest = !best_.empty();
    const std::map<std::string, double>& rates = useBest ? best_ : median_;
    for (const auto& [num, den] : mirvak::bench::ratios()) {
      auto n = rates.find(num), d = rates.find(den);
      if (n == rates.end() || d == rates.end() || d->second <= 0) continue;
      if (!header) {
        std::fprintf(out, "\nthroughput ratios (this run, %s)\n",
                     useBest ? "best repetition" : "medians");
        header = true;
      }
      std::fprintf(out, "  %-28s / %-28s = %.3f\n", num.c_str(), den.c_str(),
                   n->second / d->second);
    }
  }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> display_;
  std::map<std::string, double> best_;
  std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
  if (CRYPTO_set_mem_functions(countingMalloc, countingRealloc, plainFree) != 1) {
    std::fprintf(stderr, "mirvak-bench: OpenSSL allocations are not counted\n");
  }
  const DisplayFlags display = readDisplayFlags(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(makeDisplay(display));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(display.format == "console" ? stdout : stderr);
  benchmark::Shutdown();
  return 0;
}
