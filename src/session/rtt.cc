#include "session/rtt.h"

#include <algorithm>

namespace mirvak::session {

// RFC 9002, section 5.3.
void rttStats::update(base::Duration sample, base::Duration ackDelay) {
  latest = sample;
  if (!hasSample) {
    min = sample;
    smoothed = sample;
    rttvar = sample / 2;
    hasSample = true;
    return;
  }
  min = std::min(min, sample);
  const base::Duration delay = std::clamp(ackDelay, base::Duration{0}, kMaxAckDelay);
  const base::Duration adjusted = sample >= min + delay ? sample - delay : sample;
  const base::Duration dev = smoothed > adjusted ? smoothed - adjusted : adjusted - smoothed;
  rttvar = (3 * rttvar + dev) / 4;
  smoothed = (7 * smoothed + adjusted) / 8;
}

base::Duration rttStats::pto() const {
  return smoothed + std::max(4 * rttvar, kGranularity) + kMaxAckDelay;
}

}  // namespace mirvak::session
