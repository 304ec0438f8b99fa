#include "crypto/chacha20.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mirvak::crypto {
namespace {

inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void quarterRound(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d ^= a;
  d = rotl(d, 16);
  c += d;
  b ^= c;
  b = rotl(b, 12);
  a += b;
  d ^= a;
  d = rotl(d, 8);
  c += d;
  b ^= c;
  b = rotl(b, 7);
}

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// The 20 rounds over the initial state of RFC 8439 section 2.3, without the final addition.
// The state lives in sixteen locals and the loop is unrolled, so that it stays in registers:
// the mask costs one block per packet and is latency-bound.
inline void rounds(const Key& key, std::uint32_t counter, const std::uint8_t nonce[12],
                   std::uint32_t out[16]) {
  std::uint32_t x0 = kSigma[0], x1 = kSigma[1], x2 = kSigma[2], x3 = kSigma[3];
  std::uint32_t x4 = le32(&key[0]), x5 = le32(&key[4]), x6 = le32(&key[8]);
  std::uint32_t x7 = le32(&key[12]), x8 = le32(&key[16]), x9 = le32(&key[20]);
  std::uint32_t x10 = le32(&key[24]), x11 = le32(&key[28]);
  std::uint32_t x12 = counter, x13 = le32(nonce), x14 = le32(nonce + 4), x15 = le32(nonce + 8);
#pragma GCC unroll 10
  for (int i = 0; i < 10; i++) {
    quarterRound(x0, x4, x8, x12);
    quarterRound(x1, x5, x9, x13);
    quarterRound(x2, x6, x10, x14);
    quarterRound(x3, x7, x11, x15);
    quarterRound(x0, x5, x10, x15);
    quarterRound(x1, x6, x11, x12);
    quarterRound(x2, x7, x8, x13);
    quarterRound(x3, x4, x9, x14);
  }
  const std::uint32_t x[16] = {x0, x1, x2,  x3,  x4,  x5,  x6,  x7,
                               x8, x9, x10, x11, x12, x13, x14, x15};
  for (int i = 0; i < 16; i++) out[i] = x[i];
}

}  // namespace

void chacha20Block(const Key& key, std::uint32_t counter, const std::uint8_t nonce[12],
                   std::uint8_t out[64]) {
  std::uint32_t x[16];
  rounds(key, counter, nonce, x);
  std::uint32_t in[16] = {kSigma[0], kSigma[1], kSigma[2], kSigma[3]};
  for (int i = 0; i < 8; i++) in[4 + i] = le32(key.data() + 4 * i);
  in[12] = counter;
  for (int i = 0; i < 3; i++) in[13 + i] = le32(nonce + 4 * i);
  for (int i = 0; i < 16; i++) put32(out + 4 * i, x[i] + in[i]);
}

namespace detail {

void chacha20MaskPortable(const Key& key, const std::uint8_t sample[16], std::uint8_t out[8]) {
  // Only the first two words of the block are needed; their inputs are the constants.
  std::uint32_t x[16];
  rounds(key, le32(sample), sample + 4, x);
  put32(out, x[0] + kSigma[0]);
  put32(out + 4, x[1] + kSigma[1]);
}

#if defined(__x86_64__)

namespace {

// The state's four rows in four vector registers, the four quarter rounds of a column (or
// diagonal) round side by side; rotations by 16 and 8 are byte shuffles.
template <int c>
__attribute__((target("ssse3"))) inline __m128i rotlv(__m128i v) {
  return _mm_or_si128(_mm_slli_epi32(v, c), _mm_srli_epi32(v, 32 - c));
}

__attribute__((target("ssse3"))) inline void halfRound(__m128i& a, __m128i& b, __m128i& c,
                                                       __m128i& d, __m128i rot16, __m128i rot8) {
  a = _mm_add_epi32(a, b);
  d = _mm_shuffle_epi8(_mm_xor_si128(d, a), rot16);
  c = _mm_add_epi32(c, d);
  b = rotlv<12>(_mm_xor_si128(b, c));
  a = _mm_add_epi32(a, b);
  d = _mm_shuffle_epi8(_mm_xor_si128(d, a), rot8);
  c = _mm_add_epi32(c, d);
  b = rotlv<7>(_mm_xor_si128(b, c));
}

__attribute__((target("ssse3"))) void maskSSSE3(const Key& key, const std::uint8_t sample[16],
                                                std::uint8_t out[8]) {
  const __m128i rot16 = _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  const __m128i rot8 = _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
  const __m128i a0 = _mm_set_epi32(static_cast<int>(kSigma[3]), static_cast<int>(kSigma[2]),
                                   static_cast<int>(kSigma[1]), static_cast<int>(kSigma[0]));
  __m128i a = a0;
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sample));
  for (int i = 0; i < 10; i++) {
    halfRound(a, b, c, d, rot16, rot8);  // columns
    b = _mm_shuffle_epi32(b, 0x39);
    c = _mm_shuffle_epi32(c, 0x4e);
    d = _mm_shuffle_epi32(d, 0x93);
    halfRound(a, b, c, d, rot16, rot8);  // diagonals
    b = _mm_shuffle_epi32(b, 0x93);
    c = _mm_shuffle_epi32(c, 0x4e);
    d = _mm_shuffle_epi32(d, 0x39);
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_add_epi32(a, a0));
}

}  // namespace

bool chacha20MaskSSSE3(const Key& key, const std::uint8_t sample[16], std::uint8_t out[8]) {
  static const bool supported = __builtin_cpu_supports("ssse3");
  if (!supported) return false;
  maskSSSE3(key, sample, out);
  return true;
}

#else

bool chacha20MaskSSSE3(const Key&, const std::uint8_t*, std::uint8_t*) { return false; }

#endif

}  // namespace detail

namespace {

using MaskFunc = void (*)(const Key&, const std::uint8_t*, std::uint8_t*);

#if defined(__x86_64__)
void maskSSSE3Checked(const Key& key, const std::uint8_t* sample, std::uint8_t* out) {
  detail::chacha20MaskSSSE3(key, sample, out);
}

// Nanoseconds for a chain of masks, each sample depending on the previous mask (the mask is
// latency-bound, so that is what a packet pays).
std::int64_t timeMask(MaskFunc f) {
  Key key;
  for (std::size_t i = 0; i < key.size(); i++) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::uint8_t sample[16] = {};
  std::uint8_t out[8] = {};
  std::int64_t best = INT64_MAX;
  for (int round = 0; round < 3; round++) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 512; i++) {
      f(key, sample, out);
      sample[i % 16] ^= out[0];
    }
    const auto took = std::chrono::steady_clock::now() - start;
    best = std::min<std::int64_t>(
        best, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  }
  return best;
}
#endif

// Both implementations give the same bytes; which is faster depends on the CPU (the vector
// one wins where byte shuffles are cheap, the scalar one where four independent integer
// chains issue side by side), so the first use times both once and keeps the faster.
MaskFunc chooseMask() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3") &&
      timeMask(maskSSSE3Checked) < timeMask(detail::chacha20MaskPortable)) {
    return maskSSSE3Checked;
  }
#endif
  return detail::chacha20MaskPortable;
}

}  // namespace

void chacha20Mask(const Key& key, const std::uint8_t sample[16], std::uint8_t out[8]) {
  static const MaskFunc mask = chooseMask();
  mask(key, sample, out);
}

}  // namespace mirvak::crypto
