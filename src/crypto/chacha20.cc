#include "crypto/chacha20.h"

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
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// The initial state (RFC 8439 section 2.3) and the state after the 20 rounds.
inline void rounds(const Key& key, std::uint32_t counter, const std::uint8_t nonce[12],
                   std::uint32_t in[16], std::uint32_t x[16]) {
  in[0] = 0x61707865;
  in[1] = 0x3320646e;
  in[2] = 0x79622d32;
  in[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) in[4 + i] = le32(key.data() + 4 * i);
  in[12] = counter;
  for (int i = 0; i < 3; i++) in[13 + i] = le32(nonce + 4 * i);
  for (int i = 0; i < 16; i++) x[i] = in[i];
  for (int i = 0; i < 10; i++) {
    quarterRound(x[0], x[4], x[8], x[12]);
    quarterRound(x[1], x[5], x[9], x[13]);
    quarterRound(x[2], x[6], x[10], x[14]);
    quarterRound(x[3], x[7], x[11], x[15]);
    quarterRound(x[0], x[5], x[10], x[15]);
    quarterRound(x[1], x[6], x[11], x[12]);
    quarterRound(x[2], x[7], x[8], x[13]);
    quarterRound(x[3], x[4], x[9], x[14]);
  }
}

}  // namespace

void chacha20Block(const Key& key, std::uint32_t counter, const std::uint8_t nonce[12],
                   std::uint8_t out[64]) {
  std::uint32_t in[16], x[16];
  rounds(key, counter, nonce, in, x);
  for (int i = 0; i < 16; i++) put32(out + 4 * i, x[i] + in[i]);
}

void chacha20Mask(const Key& key, const std::uint8_t sample[16], std::uint8_t out[8]) {
  std::uint32_t in[16], x[16];
  rounds(key, le32(sample), sample + 4, in, x);
  put32(out, x[0] + in[0]);
  put32(out + 4, x[1] + in[1]);
}

}  // namespace mirvak::crypto
