#include "tun/checksum.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mirvak::tun {

namespace {

// Folds a 64-bit accumulator to 16 bits (end-around carry).
std::uint32_t fold(std::uint64_t s) {
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffffu) + (s >> 16);
  s = (s & 0xffffu) + (s >> 16);
  s = (s & 0xffffu) + (s >> 16);
  return static_cast<std::uint32_t>(s);
}

// The native-order sum comes out byte-swapped against the big-endian one; swapping the
// folded 16 bits gives the big-endian sum (RFC 1071 section 2, byte order independence).
std::uint32_t toBigEndian(std::uint32_t native) {
  if constexpr (std::endian::native == std::endian::little) {
    return ((native & 0xff) << 8) | (native >> 8);
  }
  return native;
}

#if defined(__x86_64__)
// 128 bytes a round: eight 32-bit words per 32-byte load, widened against zero into two
// vectors of four 64-bit lanes. With Copy the loaded bytes are stored to dst as well, so a
// copy and its checksum take one pass over the data.
template <bool Copy>
__attribute__((target("avx2"))) std::uint64_t wideAvx2(const std::uint8_t*& p,
                                                       std::uint8_t*& dst, std::size_t& n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i s0 = zero, s1 = zero;
  while (n >= 128) {
    for (int k = 0; k < 4; k++) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      if constexpr (Copy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * k), v);
      s0 = _mm256_add_epi64(s0, _mm256_unpacklo_epi32(v, zero));
      s1 = _mm256_add_epi64(s1, _mm256_unpackhi_epi32(v, zero));
    }
    p += 128;
    if constexpr (Copy) dst += 128;
    n -= 128;
  }
  alignas(32) std::uint64_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), s1);
  std::uint64_t s = 0;
  for (std::uint64_t l : lanes) s += l;
  return s;
}

// The same, 64 bytes a round with SSE2 (every x86-64 has it).
template <bool Copy>
std::uint64_t wideSse2(const std::uint8_t*& p, std::uint8_t*& dst, std::size_t& n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s0 = zero, s1 = zero;
  while (n >= 64) {
    for (int k = 0; k < 4; k++) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      if constexpr (Copy) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), v);
      s0 = _mm_add_epi64(s0, _mm_unpacklo_epi32(v, zero));
      s1 = _mm_add_epi64(s1, _mm_unpackhi_epi32(v, zero));
    }
    p += 64;
    if constexpr (Copy) dst += 64;
    n -= 64;
  }
  std::uint64_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), s1);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Read once at start-up (the processor's features, initialised first: this may run before
// the runtime's own initialiser).
const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// Summing native-endian 32-bit words and swapping once at the end gives the same one's
// complement result as summing big-endian 16-bit words. The words go into 64-bit
// accumulators: no carry can leave them for any input under 512 KiB (each stays below
// 2^47), and the end-around carries are taken once, in the fold (2^16 is 1 modulo
// 2^16 - 1, so how the words were grouped does not matter).
template <bool Copy>
std::uint32_t sumImpl(const std::uint8_t* p, std::uint8_t* dst, std::size_t n,
                      std::uint32_t initial, bool wide) {
  std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
#if defined(__x86_64__)
  if (wide && kHaveAvx2 && n >= 128) a0 += wideAvx2<Copy>(p, dst, n);
  if (n >= 64) a1 += wideSse2<Copy>(p, dst, n);
#else
  (void)wide;
  (void)dst;
#endif
  while (n >= 32) {
    std::uint32_t w[8];
    std::memcpy(w, p, 32);
    if constexpr (Copy) {
      std::memcpy(dst, w, 32);
      dst += 32;
    }
    a0 += w[0];
    a1 += w[1];
    a2 += w[2];
    a3 += w[3];
    a0 += w[4];
    a1 += w[5];
    a2 += w[6];
    a3 += w[7];
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (Copy) {
      std::memcpy(dst, &w, 4);
      dst += 4;
    }
    a0 += w;
    p += 4;
    n -= 4;
  }
  std::uint32_t tail = 0;
  if (n) {
    std::memcpy(&tail, p, n);  // trailing bytes in place, zero padded
    if constexpr (Copy) std::memcpy(dst, p, n);
  }
  a1 += tail;
  const std::uint32_t be = toBigEndian(fold(a0 + a1 + a2 + a3));
  return fold(static_cast<std::uint64_t>(be) + initial);
}

}  // namespace

std::uint32_t Sum(base::ByteView data, std::uint32_t initial) {
  return sumImpl<false>(data.data(), nullptr, data.size(), initial, true);
}

std::uint32_t CopyAndSum(std::uint8_t* dst, base::ByteView src, std::uint32_t initial) {
  return sumImpl<true>(src.data(), dst, src.size(), initial, true);
}

std::uint32_t SumAt(std::uint32_t sum, std::uint32_t part, std::size_t offset) {
  if (offset % 2) part = ((part & 0xff) << 8) | ((part >> 8) & 0xff);
  return fold(static_cast<std::uint64_t>(sum) + part);
}

std::uint16_t Finish(std::uint32_t sum) {
  return static_cast<std::uint16_t>(~fold(sum) & 0xffff);
}

std::uint32_t PseudoHeaderSum(base::ByteView src, base::ByteView dst, std::uint8_t protocol,
                              std::uint32_t length) {
  std::uint32_t s;
  if (src.size() % 4 == 0 && dst.size() % 4 == 0 && src.size() <= 16 && dst.size() <= 16) {
    // IPv4 and IPv6 addresses: whole 32-bit words, summed together and folded once (this
    // runs for every segment in and out).
    std::uint64_t a = 0;
    for (std::size_t i = 0; i < src.size(); i += 4) {
      std::uint32_t w;
      std::memcpy(&w, src.data() + i, 4);
      a += w;
    }
    for (std::size_t i = 0; i < dst.size(); i += 4) {
      std::uint32_t w;
      std::memcpy(&w, dst.data() + i, 4);
      a += w;
    }
    s = toBigEndian(fold(a));
  } else {
    s = Sum(dst, Sum(src));
  }
  s += protocol;
  s += length >> 16;
  s += length & 0xffff;
  return fold(s);
}

namespace detail {

std::uint32_t SumNarrow(base::ByteView data, std::uint32_t initial) {
  return sumImpl<false>(data.data(), nullptr, data.size(), initial, false);
}

std::uint32_t CopyAndSumNarrow(std::uint8_t* dst, base::ByteView src, std::uint32_t initial) {
  return sumImpl<true>(src.data(), dst, src.size(), initial, false);
}

}  // namespace detail

}  // namespace mirvak::tun
