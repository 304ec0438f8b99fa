#pragma once

// The path record: one packet connection of a session, as the core sees it (its send state,
// RTT, congestion controller, loss-detection state and outgoing queue). The connection itself
// belongs to the driver.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/time.h"
#include "session/cc.h"
#include "session/ring.h"
#include "session/rtt.h"
#include "session/sent_packet.h"

namespace mirvak::crypto {
class Keys;
}

namespace mirvak::session {

// packetQueue is a path's bounded queue of outgoing packets. Slots keep their buffers, so a
// steady flow of packets allocates nothing: the sender seals into the next slot, the driver
// swaps the front slot's buffer with its own. A slot committed with commitUnsealed holds a
// packet with room for header and tag that is still to be sealed under its number.
class packetQueue {
 public:
  static constexpr std::size_t kCap = 64;

  std::size_t size() const { return n_; }
  bool full() const { return n_ >= kCap; }
  // The buffer of the next slot, emptied; valid until commit. extra allows one packet beyond
  // the capacity (the goodbye of Close).
  base::Bytes& slot(std::size_t reserve) {
    base::Bytes& b = slots_[(head_ + n_) % slots_.size()];
    b.clear();
    b.reserve(reserve);  // buffers swapped in by the driver get their full size once
    return b;
  }
  // The next slot's buffer as it stands (after slot() and appends).
  base::Bytes& current() { return slots_[(head_ + n_) % slots_.size()]; }
  bool hasRoom(bool extra = false) const { return n_ < (extra ? kCap + 1 : kCap); }
  void commit() {
    unsealed_[(head_ + n_) % slots_.size()] = false;
    n_++;
  }
  void commitUnsealed(std::uint64_t pn) {
    const std::size_t i = (head_ + n_) % slots_.size();
    unsealed_[i] = true;
    pns_[i] = pn;
    n_++;
  }
  // Takes the front packet; unsealed tells whether it still needs sealing under pn.
  bool pop(base::Bytes& out, bool& unsealed, std::uint64_t& pn) {
    if (n_ == 0) return false;
    out.swap(slots_[head_]);
    unsealed = unsealed_[head_];
    pn = pns_[head_];
    head_ = (head_ + 1) % slots_.size();
    n_--;
    return true;
  }
  void clear() { head_ = n_ = 0; }

 private:
  std::array<base::Bytes, kCap + 1> slots_;
  std::array<std::uint64_t, kCap + 1> pns_{};
  std::array<bool, kCap + 1> unsealed_{};
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

// A path whose queue holds more packets than this is not ready for more; the write side
// wakes the sender when it drains the queue to this level.
inline constexpr std::size_t kReadyQueue = 54;

// Pacing releases a datagram path's packets in quanta, as a fair-queueing qdisc does: when
// the path's next send comes due, it may send back to back what its pacing rate allows over
// the next kPacingQuantum, or kQuantumPackets full packets if that is more; then it waits
// until the rate has paid for them. One wake-up per quantum instead of one per packet, and
// the driver writes each quantum in one batch.
inline constexpr base::Duration kPacingQuantum = std::chrono::milliseconds(1);
inline constexpr int kQuantumPackets = 2;
// nextSend never lags more than this many packet gaps behind now: a path that was idle, or
// whose wake-up came late, may catch up by that much on top of its quantum.
inline constexpr int kPacingLagGaps = 9;

struct path {
  path(int id, std::string label, bool reliable, int maxPacketSize,
       std::shared_ptr<crypto::Keys> keys, base::TimePoint now, base::Duration probeGap);

  int id;
  std::string label;
  std::shared_ptr<crypto::Keys> keys;
  bool reliable;   // stream-kind connection: keeps order, never loses a packet
  int maxPacket;   // the connection's MaxPacketSize
  int maxPlain;    // MaxPacketSize - 24
  rttStats rtt;
  std::unique_ptr<congestionControl> cc;
  std::int64_t inFlight = 0;
  Ring<sentPacket*> sent;  // ack-eliciting packets in send order until resolved
  std::uint64_t seq = 0;
  std::uint64_t packetsSent = 0;  // packets sealed for this path (Stats)
  std::uint64_t largestAckedSeq = 0;
  bool anyAcked = false;
  base::TimePoint lossTime{};
  int ptoCount = 0;
  base::TimePoint lastPTO{};
  int ptos = 0;
  bool alone = false;
  // Goodput estimator.
  double goodput = 0;
  base::TimePoint gpStamp{};
  std::int64_t gpBytes = 0;
  base::Duration gpBusy{0};
  base::TimePoint gpMark{};
  base::TimePoint gpWall{};
  std::int64_t gpWallBytes = 0;

  base::TimePoint lastEliciting{};
  int probes = 0;
  base::TimePoint nextSend{};    // when the rate has paid for the packets sent so far
  base::TimePoint releaseEnd{};  // end of the open pacing quantum (datagram paths)
  base::TimePoint lastRecv;
  base::TimePoint lastRecvData{};
  base::TimePoint lastAcked{};
  base::TimePoint lastSend;
  base::TimePoint lastData{};
  base::TimePoint lastProbe{};
  base::Duration keepAlive{0};
  base::Duration probeGap;
  bool removed = false;
  bool stalled = false;
  base::TimePoint joined;
  base::TimePoint queueSince{};
  packetQueue out;
  // Address validation (server role): until the peer acknowledges a packet sent on this
  // path, which it can only do after receiving there, the path sends at most three times the
  // bytes that arrived on it (a forged source address must not make it a reflector).
  bool validated = true;
  std::int64_t recvBytes = 0;  // authenticated bytes that arrived, while not validated
  std::int64_t sentBytes = 0;  // sealed bytes sent, while not validated

  // Drops the leading resolved records from `sent` (handing them to release).
  template <typename Release>
  void compactSent(Release release) {
    while (!sent.empty() && sent.front()->done) {
      release(sent.front());
      sent.pop_front(true);
    }
  }
  // The first outstanding ack-eliciting record, or null.
  sentPacket* oldest() const;
  // Send time of the oldest outstanding ack-eliciting packet; zero when there is none.
  base::TimePoint oldestUnacked() const;
  // max(4 × rttvar, 1 ms) + smoothed.
  base::Duration rttBase() const;
  // The silence limit: min(15 s, max(6 s stream / 2 s datagram, 3 × RTT base + 75 ms)).
  base::Duration deadTimeout() const;
  base::TimePoint keepAliveAt() const;
  base::TimePoint probeAt() const { return std::max(lastData, lastProbe) + probeGap; }
  bool probeDue(base::TimePoint now) const { return ptoCount == 0 && now >= probeAt(); }
  // The later of the oldest outstanding packet's send time and lastAcked.
  base::TimePoint progress() const;
  // Stream path whose latest RTT exceeds 2 × base RTT + 100 ms.
  bool queueing() const;
  base::TimePoint silentSince(base::TimePoint newestAck) const;
  base::TimePoint stallDeadline() const;
  std::int64_t window() const;
  double rate(base::TimePoint now) const;
  base::Duration deliveryTime(std::int64_t size, base::TimePoint now) const;
  bool ready(base::TimePoint now) const;
  // Whether pacing lets a datagram path send now: its next send is due, or falls inside the
  // quantum that is open. Stream paths are never paced.
  bool released(base::TimePoint now) const {
    return reliable || now >= nextSend || nextSend < releaseEnd;
  }
  // Charges one ack-eliciting packet of size bytes to the pacing of a datagram path at rate
  // bytes per second: opens a quantum when the path's release came due (and quanta is set),
  // and moves nextSend on by the packet's gap. Without quanta each packet waits for its own
  // gap.
  void pace(std::int64_t size, double rate, base::TimePoint now, bool quanta);
  base::TimePoint ptoDeadline(bool several) const;
  void busy(base::TimePoint now);
  void onDelivered(std::int64_t bytes, base::TimePoint now);
  // Room for one more full packet within the window.
  bool hasRoom() const { return window() >= inFlight + maxPlain + 24; }
  // Whether the path may send another packet now as far as address validation goes: a valid
  // path always; else while less than three times the bytes received have been sent.
  bool canSend() const { return validated || sentBytes < 3 * recvBytes; }
  // The largest plaintext of the next packet: maxPlain, or on a path not yet valid what is
  // left of three times the bytes received (but room for a small packet, an ACK or a probe,
  // in any case, so that validation can complete).
  std::size_t sendRoom() const;
  // Either reason not to send on the path now: its queue is full, or it may not send yet.
  bool blocked() const { return out.full() || !canSend(); }
};

}  // namespace mirvak::session
