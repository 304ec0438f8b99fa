#pragma once

// The Internet checksum (RFC 1071) over byte ranges, summed in vector registers (AVX2 where
// the processor has it) so that a 64 KiB segment costs one pass, and the same fused with a
// copy, so that building a packet from a buffer reads its bytes once. Pure functions,
// thread-safe.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace mirvak::tun {

// The one's-complement sum of data folded to 16 bits, added to `initial` (a partial sum
// from Sum or PseudoHeaderSum). Bytes are taken as big-endian 16-bit words; an odd last
// byte is padded with zero.
std::uint32_t Sum(base::ByteView data, std::uint32_t initial = 0);

// Copies src to dst (which must not overlap it) and returns Sum(src, initial).
std::uint32_t CopyAndSum(std::uint8_t* dst, base::ByteView src, std::uint32_t initial = 0);

// Adds `part` (the Sum of bytes that begin `offset` bytes into the summed range) to `sum`:
// a part at an odd offset has its bytes in the other halves of the 16-bit words.
std::uint32_t SumAt(std::uint32_t sum, std::uint32_t part, std::size_t offset);

// Folds a partial sum into the final checksum field value (complemented).
std::uint16_t Finish(std::uint32_t sum);

// The pseudo-header sum of TCP and UDP: source and destination addresses (4 or 16 bytes
// each), protocol and upper-layer length.
std::uint32_t PseudoHeaderSum(base::ByteView src, base::ByteView dst, std::uint8_t protocol,
                              std::uint32_t length);

namespace detail {
// Sum and CopyAndSum without the AVX2 rounds (what a processor without AVX2 runs).
std::uint32_t SumNarrow(base::ByteView data, std::uint32_t initial = 0);
std::uint32_t CopyAndSumNarrow(std::uint8_t* dst, base::ByteView src, std::uint32_t initial = 0);
}  // namespace detail

}  // namespace mirvak::tun
