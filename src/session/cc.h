#pragma once

// congestionControl: the interface of a path's congestion controller. The only implementation
// is bbr (session/bbr.h).

#include <cstdint>
#include <span>

#include "base/time.h"
#include "session/rtt.h"
#include "session/sent_packet.h"

namespace mirvak::session {

// congestionControl is one path's controller. The sender reports every packet sealed and its
// idle periods, acknowledgement and loss processing report every packet resolved, and the
// sender and the path scheduler read the window, pacing rate, delivery rate and base RTT.
//
// Sans-I/O: time is always an argument, nothing reads a clock, nothing fails. Byte counts are
// signed 64-bit; rates are bytes per second. Each controller belongs to one path and is
// called only on the session's loop.
class congestionControl {
 public:
  virtual ~congestionControl();

  // The path's base (minimum) round-trip time; 0 before the first sample.
  virtual base::Duration baseRTT() const = 0;
  // The estimated delivery rate in bytes per second; 0 while the controller has no trusted
  // estimate (in startup), so that callers fall back to window / RTT.
  virtual double deliveryRate() const = 0;
  // Called after the RTT update of an acknowledgement, with the path's newly acknowledged
  // packets in send order (non-owning; only read during the call), the bytes in flight after
  // removing them, the path's RTT statistics and the time.
  virtual void onAcked(std::span<sentPacket* const> packets, std::int64_t inFlight,
                       const rttStats& rtt, base::TimePoint now) = 0;
  // The sender ran out of data with window to spare; inFlight is the path's bytes in flight.
  virtual void onAppLimited(std::int64_t inFlight) = 0;
  // Packets just declared lost (non-owning; only read during the call).
  virtual void onLost(std::span<sentPacket* const> packets, base::TimePoint now) = 0;
  // Called at the sealing of every packet, ACK-only ones included, with the bytes in flight
  // before it. Stamps the packet's delivery-rate fields (delivered, deliveredTime, firstSent,
  // appLimited), which onAcked reads back later.
  virtual void onSent(sentPacket& p, std::int64_t inFlight, base::TimePoint now) = 0;
  // Pacing rate in bytes per second (always > 0).
  virtual double pacingRate() const = 0;
  // Congestion window in bytes (always > 0).
  virtual std::int64_t window() const = 0;
};

}  // namespace mirvak::session
