#pragma once

#include <cstdint>

#include "base/time.h"

namespace mirvak::sim {

// Random is the simulator's seeded generator (xoshiro256**, seeded through splitmix64).
// The same seed gives the same sequence on every machine and every run; nothing here reads
// a clock or the system's entropy. Not for secrets. Single-threaded.
class Random {
 public:
  explicit Random(std::uint64_t seed) { Seed(seed); }

  void Seed(std::uint64_t seed) {
    for (auto& word : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  std::uint64_t Next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // A uniform double in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

  // True with probability p (p <= 0 never, p >= 1 always).
  bool Chance(double p) { return p > 0 && (p >= 1 || Unit() < p); }

  // A uniform integer in [0, n); 0 when n is 0.
  std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : Next() % n; }

  // A uniform duration in [0, d); zero when d is not positive.
  base::Duration Upto(base::Duration d) {
    if (d.count() <= 0) return base::Duration{0};
    return base::Duration{static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(d.count())))};
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

}  // namespace mirvak::sim
