#pragma once

// The Internet checksum (RFC 1071) over byte ranges, summed 64 bits at a time so that a
// 64 KiB segment costs one pass. Pure functions, thread-safe.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace mirvak::tun {

// The one's-complement sum of data folded to 16 bits, added to `initial` (a partial sum
// from Sum or PseudoHeaderSum). Bytes are taken as big-endian 16-bit words; an odd last
// byte is padded with zero.
std::uint32_t Sum(base::ByteView data, std::uint32_t initial = 0);

// Folds a partial sum into the final checksum field value (complemented).
std::uint16_t Finish(std::uint32_t sum);

// The pseudo-header sum of TCP and UDP: source and destination addresses (4 or 16 bytes
// each), protocol and upper-layer length.
std::uint32_t PseudoHeaderSum(base::ByteView src, base::ByteView dst, std::uint8_t protocol,
                              std::uint32_t length);

}  // namespace mirvak::tun
