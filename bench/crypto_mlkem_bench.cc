// ML-KEM-768 benchmarks: key generation, encapsulation and decapsulation (the client does the
// first and the last per camouflaged TLS dial, the server the middle one). BM_X25519KeyGen is
// the same machine's cost of the X25519 key pair that travels beside the ML-KEM key.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_util.h"
#include "crypto/key.h"
#include "crypto/mlkem.h"

namespace mirvak::bench {
namespace {

void BM_MLKEM768KeyGen(benchmark::State& state) {
  AllocCounter allocs;
  for (auto _ : state) {
    crypto::MLKEM768KeyPair kp = crypto::MLKEM768GenerateKey();
    benchmark::DoNotOptimize(kp.encapsulationKey.data());
  }
  allocs.Report(state);
}
BENCHMARK(BM_MLKEM768KeyGen);

void BM_MLKEM768Encapsulate(benchmark::State& state) {
  const crypto::MLKEM768KeyPair kp = crypto::MLKEM768GenerateKey();
  crypto::MLKEM768Ciphertext ct;
  crypto::MLKEM768SharedSecret ss;
  std::uint64_t failures = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    failures += static_cast<bool>(crypto::MLKEM768Encapsulate(kp.encapsulationKey, ct, ss));
    benchmark::DoNotOptimize(ss.data());
  }
  allocs.Report(state);
  if (failures != 0) state.SkipWithError("encapsulate failed");
}
BENCHMARK(BM_MLKEM768Encapsulate);

// Decapsulation always re-encrypts, so a valid and a tampered ciphertext cost the same; the
// argument picks which (0 valid, 1 tampered) to show it.
void BM_MLKEM768Decapsulate(benchmark::State& state) {
  const crypto::MLKEM768KeyPair kp = crypto::MLKEM768GenerateKey();
  crypto::MLKEM768Ciphertext ct;
  crypto::MLKEM768SharedSecret ss;
  if (crypto::MLKEM768Encapsulate(kp.encapsulationKey, ct, ss)) std::abort();
  if (state.range(0) == 1) ct[100] ^= 1;
  std::uint64_t failures = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    failures += static_cast<bool>(crypto::MLKEM768Decapsulate(kp.decapsulationKey, ct, ss));
    benchmark::DoNotOptimize(ss.data());
  }
  allocs.Report(state);
  if (failures != 0) state.SkipWithError("decapsulate failed");
}
BENCHMARK(BM_MLKEM768Decapsulate)->Arg(0)->Arg(1);

void BM_X25519KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<crypto::KeyPair> kp = crypto::GenerateKeyPair({});
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_X25519KeyGen);

}  // namespace
}  // namespace mirvak::bench
