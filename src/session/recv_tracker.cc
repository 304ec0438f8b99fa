#include "session/recv_tracker.h"

#include <algorithm>
#include <cassert>

#include "session/rtt.h"

namespace mirvak::session {

bool recvTracker::isDuplicate(std::uint64_t pn, bool streamPath) const {
  return got.contains(pn) || (!streamPath && got.full() && pn < got.lowestKept());
}

bool recvTracker::onPacket(std::uint64_t pn, bool eliciting, base::TimePoint now,
                           bool streamPath) {
  if (isDuplicate(pn, streamPath)) return false;
  const bool any = !got.empty();
  const std::uint64_t prevHigh = got.highest();
  if (any && pn < prevHigh && lateCount < kMaxLate) late[lateCount++] = pn;
  got.add(pn);
  if (!any || pn > prevHigh) largestTime = now;
  if (!eliciting) return true;
  unackedCount++;
  if (!pending) {
    pending = true;
    deadline = now + kMaxAckDelay;
  }
  // A gap, a late packet or a second eliciting packet: acknowledge at once, so the peer's
  // loss detection and RTT samples are not held back by our delay.
  if ((any && pn != prevHigh + 1) || unackedCount >= 2) deadline = now;
  return true;
}

void recvTracker::ackRanges(std::vector<wire::AckRange>& out) const {
  out.clear();
  // Indices into got (0 = highest range) of the chosen ranges.
  std::array<std::size_t, kMaxAckRanges> chosen{};
  std::size_t n = 0;
  // Whether idx is among the first `among` chosen.
  auto isChosen = [&](std::size_t idx, std::size_t among) {
    const auto end = chosen.begin() + static_cast<std::ptrdiff_t>(among);
    return std::find(chosen.begin(), end, idx) != end;
  };
  // Ranges holding late packets first, leaving room for the highest range.
  for (std::size_t k = 0; k < lateCount && n < kMaxAckRanges - 1; k++) {
    const std::size_t idx = got.find(late[k]);
    if (idx != rangeSet::npos && !isChosen(idx, n)) chosen[n++] = idx;
  }
  // Then from the highest down; only the late choices can repeat an index.
  const std::size_t nLate = n;
  for (std::size_t idx = 0; idx < got.size() && n < kMaxAckRanges; idx++) {
    if (!isChosen(idx, nLate)) chosen[n++] = idx;
  }
  // Without late choices the walk already chose in order.
  if (nLate > 0) std::sort(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(n));
  const auto r = got.ranges();
  for (std::size_t k = 0; k < n; k++) out.push_back(r[chosen[k]]);
}

std::vector<wire::AckRange> recvTracker::ackRanges() const {
  std::vector<wire::AckRange> out;
  out.reserve(kMaxAckRanges);
  ackRanges(out);
  return out;
}

void recvTracker::ackFrame(base::TimePoint now, wire::Frame& out) {
  assert(!got.empty());
  out.Type = wire::kTypeAck;
  out.StreamID = 0;
  out.Priority = 0;
  out.Dest.clear();
  out.Offset = 0;
  out.FIN = false;
  out.Data = {};
  out.Code = 0;
  out.Reason.clear();
  ackRanges(out.Ranges);
  const base::Duration held = std::max(now - largestTime, base::Duration{0});
  out.AckDelay = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(held).count());
  pending = false;
  unackedCount = 0;
  lateCount = 0;
}

wire::Frame recvTracker::ackFrame(base::TimePoint now) {
  wire::Frame f;
  f.Ranges.reserve(kMaxAckRanges);
  ackFrame(now, f);
  return f;
}

}  // namespace mirvak::session
