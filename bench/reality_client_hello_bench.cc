// The Chrome-shaped ClientHello: the cost of one fresh hello per camouflaged dial. Its key
// material (one ML-KEM-768 key pair, three X25519 key pairs: the two shares and the GREASE ECH
// key) dominates; BM_ChromeHelloKeysOnly times just that key generation, so the difference
// is the encoding, shuffle and GREASE.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "crypto/key.h"
#include "crypto/mlkem.h"
#include "transport/reality/client_hello.h"

namespace mirvak::bench {
namespace {

void BM_BuildChromeHello(benchmark::State& state) {
  const std::string sni(static_cast<std::size_t>(state.range(0)), 'a');
  std::uint64_t failures = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    base::Result<transport::reality::ChromeHello> h = transport::reality::BuildChromeHello(sni);
    failures += !h;
    benchmark::DoNotOptimize(h);
  }
  allocs.Report(state);
  if (failures != 0) state.SkipWithError("build failed");
}
BENCHMARK(BM_BuildChromeHello)->Arg(10)->Arg(63);

void BM_ChromeHelloKeysOnly(benchmark::State& state) {
  for (auto _ : state) {
    crypto::MLKEM768KeyPair kp = crypto::MLKEM768GenerateKey();
    benchmark::DoNotOptimize(kp.encapsulationKey.data());
    for (int i = 0; i < 3; i++) {
      base::Result<crypto::KeyPair> x = crypto::GenerateKeyPair({});
      benchmark::DoNotOptimize(x);
    }
  }
}
BENCHMARK(BM_ChromeHelloKeysOnly);

}  // namespace
}  // namespace mirvak::bench
