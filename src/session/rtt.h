#pragma once

// rttStats: round-trip time estimation of one path (RFC 9002, section 5).

#include "base/time.h"

namespace mirvak::session {

// Starting estimates before any sample: smoothed 333 ms, variation 166.5 ms.
inline constexpr base::Duration kInitialRTT = std::chrono::milliseconds(333);
inline constexpr base::Duration kInitialRTTVar = std::chrono::microseconds(166500);
// The largest acknowledgement delay a peer may claim (and that we ever hold one).
inline constexpr base::Duration kMaxAckDelay = std::chrono::milliseconds(25);
// Timer granularity.
inline constexpr base::Duration kGranularity = std::chrono::milliseconds(1);

// rttStats holds one path's round-trip estimates. All durations are nanosecond counts and
// every division truncates. Plain record: the session reads the fields directly. Lives on the
// session's loop.
struct rttStats {
  base::Duration latest{0};               // the last sample
  base::Duration smoothed{kInitialRTT};   // smoothed round-trip time
  base::Duration rttvar{kInitialRTTVar};  // round-trip variation
  base::Duration min{0};                  // smallest sample seen (0 before the first)
  bool hasSample = false;

  // Back to the starting estimates, no sample.
  void init() { *this = rttStats{}; }

  // Takes a round-trip sample with the peer's reported acknowledgement delay. The delay is
  // capped at kMaxAckDelay and only subtracted when the sample stays at or above min + delay.
  // A negative delay (a nonsensical report) counts as 0.
  void update(base::Duration sample, base::Duration ackDelay);

  // The probe time-out base: smoothed + max(4 × rttvar, 1 ms) + 25 ms (1,024 ms before the
  // first sample). Back-off is the sender's.
  base::Duration pto() const;
};

}  // namespace mirvak::session
