#pragma once

// recvTracker: which packet numbers a session has received, when an acknowledgement is owed,
// and the ACK frames that report them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/time.h"
#include "session/ranges.h"
#include "wire/frame.h"

namespace mirvak::session {

// recvTracker is the session's receive-side acknowledgement state (one per session).
//
// Use: for each packet that opened (authenticated), skip it if isDuplicate(pn), else
// onPacket(pn, eliciting, now). Never record a packet before it is authenticated: a forged
// number would be acknowledged and could push real ones out of the 256 ranges kept.
// While `pending` is set an acknowledgement is owed and must go out by `deadline`; the sender
// puts ackFrame(now) first in the packets it builds, which clears `pending`.
//
// Allocates nothing per packet: the received set is reserved at construction and the late
// list is a fixed array. Plain record; the sender reads `pending` and `deadline` and may set
// `pending` again (to repeat an ACK on a second path). Lives on the session's loop.
struct recvTracker {
  static constexpr std::size_t kMaxRanges = 256;                     // ranges of `got` kept
  static constexpr std::size_t kMaxAckRanges = wire::kMaxAckRanges;  // ranges per ACK frame
  static constexpr std::size_t kMaxLate = 64;                        // late numbers remembered

  rangeSet got{kMaxRanges};       // received packet numbers
  base::TimePoint largestTime{};  // when the highest packet number so far arrived
  bool pending = false;           // an acknowledgement is owed
  base::TimePoint deadline{};     // when the owed acknowledgement must be sent
  int unackedCount = 0;           // ack-eliciting packets since the last ACK frame
  // Packet numbers that arrived below the highest one received since the last ACK frame,
  // in arrival order: late[0 .. lateCount).
  std::array<std::uint64_t, kMaxLate> late{};
  std::size_t lateCount = 0;

  // True when pn was received already, or when the set is full and pn lies below the lowest
  // range kept (numbers forgotten at the bottom count as received). A packet that came on a
  // stream-kind path (streamPath) is never judged by that floor: such a connection delivers
  // each packet once, in order, however long it held it (a stall), and its acknowledgements
  // are cumulative, so a packet thrown away there would count as delivered at the sender.
  bool isDuplicate(std::uint64_t pn, bool streamPath = false) const;

  // Records a received packet. eliciting: it carries something other than ACK frames and
  // padding. The first eliciting packet makes an ACK due 25 ms later; a second one, a gap or
  // a late packet makes it due at once (deadline = now). Returns false and changes nothing
  // for a duplicate (streamPath as for isDuplicate).
  bool onPacket(std::uint64_t pn, bool eliciting, base::TimePoint now, bool streamPath = false);

  // Builds the ACK frame (ranges of ackRanges, AckDelay = now − largestTime in whole
  // microseconds, never negative), then clears pending, unackedCount and the late list.
  // Precondition: at least one packet was received.
  wire::Frame ackFrame(base::TimePoint now);
  // The same into a caller-owned frame, reusing the capacity of out.Ranges (no allocation
  // once it has grown to 32 ranges). Every field of out is overwritten.
  void ackFrame(base::TimePoint now, wire::Frame& out);

  // The at most 32 ranges to report, highest first: first the ranges holding late packets
  // (at most 31), then the highest ranges not chosen yet. The highest range is always among
  // them. out is cleared and filled; it allocates only while out has less capacity than 32.
  void ackRanges(std::vector<wire::AckRange>& out) const;
  std::vector<wire::AckRange> ackRanges() const;
};

}  // namespace mirvak::session
