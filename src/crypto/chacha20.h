#pragma once

// The ChaCha20 block function of RFC 8439 section 2.3, for the packet-number mask. The mask
// needs one block per packet; computing it here costs a fraction of a keyed library call.

#include <cstdint>

#include "crypto/key.h"

namespace mirvak::crypto {

// Writes the 64-byte keystream block for key, block counter and 12-byte nonce to out.
void chacha20Block(const Key& key, std::uint32_t counter, const std::uint8_t nonce[12],
                   std::uint8_t out[64]);

// The first 8 keystream bytes of the block whose counter and nonce are the 16 bytes of
// sample (counter little-endian first): the packet-number mask (RFC 9001 section 5.4.4).
void chacha20Mask(const Key& key, const std::uint8_t sample[16], std::uint8_t out[8]);

namespace detail {
// The two implementations behind chacha20Mask, for tests: the portable one, and the x86-64
// one with SSSE3 byte shuffles, which returns false (writing nothing) where the CPU lacks
// SSSE3 or on other architectures.
void chacha20MaskPortable(const Key& key, const std::uint8_t sample[16], std::uint8_t out[8]);
bool chacha20MaskSSSE3(const Key& key, const std::uint8_t sample[16], std::uint8_t out[8]);
}  // namespace detail

}  // namespace mirvak::crypto
