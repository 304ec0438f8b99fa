// Telemetry benchmarks: scrubbing one typical event (its error text, labels and statistics
// map), and recording one (scrub, encode, seal, append to a segment file).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/rand.h"
#include "bench_util.h"
#include "telemetry/collector.h"
#include "telemetry/scrub.h"

namespace mirvak::bench {
namespace {

using telemetry::Fields;
using telemetry::Value;

// A "path_down" event as the engine records it, with a "stats"-like map beside it.
Fields typicalEvent() {
  return {
      {"transport", "tcp"},
      {"err",
       "read tcp 10.0.0.2:51000->203.0.113.9:443: read: connection reset by peer; "
       "dial api.example.net:443 (lookup api.example.net on [fe80::1%en0]:53: no such host)"},
      {"net", "wifi@home.example.org"},
      {"paths", 2},
      {"path_rtt", Value::object({{"udp", 31}, {"tcp", 40}, {"reality", 55}})},
      {"sent", std::uint64_t{1000}},
      {"host", "dropped.example.com"},
  };
}

void BM_CleanTypicalEvent(benchmark::State& state) {
  const Fields ev = typicalEvent();
  std::size_t bytes = 0;
  for (const auto& [k, v] : ev) {
    if (v.is_string()) bytes += v.get_ref<const std::string&>().size();
  }
  AllocCounter allocs;
  for (auto _ : state) {
    Fields out = telemetry::Clean(ev);
    benchmark::DoNotOptimize(out);
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CleanTypicalEvent);

// A long stack trace without addresses: the common case of the "stack" field.
void BM_ScrubStackTrace(benchmark::State& state) {
  std::string stack;
  while (stack.size() < 6000) {
    stack +=
        "goroutine 7 [running]:\nruntime.main()\n\t/build/session/driver.go:120 +0x1d\n"
        "mirvak/session.(*Driver).recvLoop(0xc000123456)\n";
  }
  AllocCounter allocs;
  for (auto _ : state) {
    std::string out = telemetry::Scrub(stack);
    benchmark::DoNotOptimize(out);
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stack.size()));
}
BENCHMARK(BM_ScrubStackTrace);

void BM_RecordEvent(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  base::Bytes pub(32);
  base::SecureRandom(pub);
  auto c = telemetry::Collector::Open(dir, pub).value();
  c->SetEnabled(true);
  const Fields ev = typicalEvent();
  for (auto _ : state) c->Event("path_down", ev);
  c->SetEnabled(false);
  c.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordEvent);

}  // namespace
}  // namespace mirvak::bench
