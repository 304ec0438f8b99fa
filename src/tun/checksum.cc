#include "tun/checksum.h"

#include <bit>
#include <cstring>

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
  // independence).
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // 64-bit words with end-around carry: each carry out of the top is added back.
  std::uint64_t acc = 0;
  auto add = [&acc](std::uint64_t w) {
    acc += w;
    acc += (acc < w) ? 1 : 0;
  };
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    add(w[0]);
    add(w[1]);
    add(w[2]);
    add(w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    add(w);
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  if (n) std::memcpy(&tail, p, n);  // trailing bytes in place, zero padded
  add(tail);
  const std::uint64_t s = acc;
  std::uint32_t native = fold(s);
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
