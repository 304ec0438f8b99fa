#pragma once

// When the UDP listener reads its socket next. A bottleneck link hands a flow's datagrams
// over one at a time (about 110 us apart at 100 Mbit/s), so a listener that reads as soon
// as the socket is readable wakes, reads, decrypts and acknowledges once per datagram or
// two. While a batch of datagrams keeps arriving the listener instead waits a little before
// it reads again and takes what came meanwhile in one read, as a network card's interrupt
// moderation does: one wake-up, one recvmmsg and one acknowledgement per hold rather than
// per datagram.
//
// The hold is an eighth of the smallest smoothed RTT among the paths that the batch fed, at
// most kMaxHold: the acknowledgements of a path come at most that much later, which its
// sender's window covers with room to spare, while the RTT samples (taken from the newest
// datagram of a batch, read just before the acknowledgement goes) barely move. There is no
// hold after a read that found nothing (the socket is idle: the next datagram is read as
// soon as it comes), after a full batch (more is waiting: read again at once), when the
// batch held a datagram of a path without an RTT sample or of no path yet (handshakes go
// at once), when the hold would be shorter than kMinHold (a fast path: a timer per read
// would cost more than it saves), or when the previous read that found datagrams lies more
// than kArriving back: a lone datagram (an echo request, an acknowledgement, a keep-alive)
// is no batch that keeps arriving, and a hold after it would only cost a timer's wake-up and
// delay whatever comes next, such as the next request of a conversation.
//
// A plain value, one per listener, used on the listener's loop.

#include <algorithm>
#include <cstddef>
#include <optional>

#include "base/time.h"

namespace mirvak::server {

class ReadHold {
 public:
  static constexpr base::Duration kMaxHold = std::chrono::milliseconds(2);
  static constexpr base::Duration kMinHold = std::chrono::microseconds(100);
  static constexpr int kRTTShare = 8;
  // Datagrams keep arriving while each read that finds some comes within this of the last.
  static constexpr base::Duration kArriving = 2 * kMaxHold;

  // A new batch starts, read at now.
  void Begin(base::TimePoint now) {
    prev_ = last_;
    start_ = now;
    any_ = false;
    prompt_ = false;
    rtt_ = base::Duration::max();
  }
  // One datagram of the batch, for a path whose smoothed RTT is rtt (nothing: the path has no
  // sample yet, or the datagram belongs to no path).
  void Datagram(std::optional<base::Duration> rtt) {
    any_ = true;
    if (!rtt) {
      prompt_ = true;
      return;
    }
    rtt_ = std::min(rtt_, *rtt);
  }
  // How long to wait before the next read once the batch is handled; zero: wait until the
  // socket is readable. full: the last read filled every message of the batch.
  base::Duration End(bool full) {
    // Worked out here rather than in Begin: g++ 12 -O2 got the flag kept from Begin wrong.
    const bool arriving = prev_ != base::TimePoint{} && start_ - prev_ <= kArriving;
    if (any_) last_ = start_;
    if (!any_ || prompt_ || full || !arriving) return base::Duration::zero();
    const base::Duration hold = std::min(kMaxHold, rtt_ / kRTTShare);
    return hold < kMinHold ? base::Duration::zero() : hold;
  }

 private:
  base::TimePoint start_{};  // when this batch was read
  base::TimePoint last_{};   // when the last batch that found datagrams was read
  base::TimePoint prev_{};   // last_ when this batch began
  bool any_ = false;
  bool prompt_ = false;
  base::Duration rtt_ = base::Duration::max();
};

}  // namespace mirvak::server
