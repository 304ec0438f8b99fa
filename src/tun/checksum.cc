#include "tun/checksum.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

}  // namespace

std::uint32_t Sum(base::ByteView data, std::uint32_t initial) {
  // Summing native-endian words and swapping once at the end gives the same one's
  // complement result as summing big-endian words (RFC 1071 section 2, byte order
  // independence). 32-bit words go into four 64-bit accumulators: no carry can leave them
  // for any packet size (2^14 words of a 64 KiB segment each), the four sums are
  // independent (no add-with-carry chain), and the end-around carries are taken once, in
  // the fold (2^16 is 1 modulo 2^16 - 1, so how the words were grouped does not matter).
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
#if defined(__SSE2__)
  // The same sums two lanes at a time: each 16 bytes are four 32-bit words, widened to
  // 64 bits against zero and added into two pairs of 64-bit lanes.
  if (n >= 64) {
    const __m128i zero = _mm_setzero_si128();
    __m128i s0 = zero, s1 = zero;
    while (n >= 64) {
      for (int k = 0; k < 4; k++) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        s0 = _mm_add_epi64(s0, _mm_unpacklo_epi32(v, zero));
        s1 = _mm_add_epi64(s1, _mm_unpackhi_epi32(v, zero));
      }
      p += 64;
      n -= 64;
    }
    std::uint64_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), s1);
    a0 += lanes[0];
    a1 += lanes[1];
    a2 += lanes[2];
    a3 += lanes[3];
  }
#endif
  while (n >= 32) {
    std::uint32_t w[8];
    std::memcpy(w, p, 32);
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
    a0 += w;
    p += 4;
    n -= 4;
  }
  std::uint32_t tail = 0;
  if (n) std::memcpy(&tail, p, n);  // trailing bytes in place, zero padded
  a1 += tail;
  // Each accumulator stays below 2^47 for inputs under 512 KiB; their sum has room.
  std::uint32_t native = fold(a0 + a1 + a2 + a3);
  std::uint32_t be = native;
  if constexpr (std::endian::native == std::endian::little) {
    be = static_cast<std::uint32_t>(((native & 0xff) << 8) | (native >> 8));
  }
  return fold(static_cast<std::uint64_t>(be) + initial);
}

std::uint16_t Finish(std::uint32_t sum) {
  return static_cast<std::uint16_t>(~fold(sum) & 0xffff);
}

std::uint32_t PseudoHeaderSum(base::ByteView src, base::ByteView dst, std::uint8_t protocol,
                              std::uint32_t length) {
  std::uint32_t s = Sum(src);
  s = Sum(dst, s);
  s += protocol;
  s += length >> 16;
  s += length & 0xffff;
  return fold(s);
}

}  // namespace mirvak::tun
