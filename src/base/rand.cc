#include "base/rand.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>

namespace mirvak::base {

void SecureRandom(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk =
        std::min<std::size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fputs("mirvak: the secure random source failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

double RandomUnit() {
  thread_local std::mt19937_64 gen = [] {
    std::uint32_t seed[8];
    SecureRandom({reinterpret_cast<std::uint8_t*>(seed), sizeof seed});
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937_64(seq);
  }();
  // 53 random bits scaled into [0, 1).
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace mirvak::base
