#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace mirvak::base {

// Fills out with bytes from the system's secure random source (OpenSSL's RAND_bytes);
// aborts the process if the source fails, which only happens on a broken system.
void SecureRandom(MutableByteView out);

// A uniform double in [0, 1) from a fast thread-local generator (not for secrets).
double RandomUnit();

}  // namespace mirvak::base
