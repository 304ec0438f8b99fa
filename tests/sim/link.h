#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "sim/random.h"
#include "sim/simulator.h"

namespace mirvak::sim {

// Rates are given in bits per second, as link speeds are quoted.
constexpr double Mbps(double m) { return m * 1e6; }

// Time to put `bytes` on a wire of `bitsPerSecond` (0: infinitely fast), rounded to whole
// nanoseconds.
Duration SerializationTime(std::int64_t bytes, double bitsPerSecond);

// What happened to the packets offered to one direction of a link. Counters only grow;
// per-second figures are differences of two snapshots.
struct LinkCounters {
  std::uint64_t offeredPackets = 0, offeredBytes = 0;
  std::uint64_t deliveredPackets = 0, deliveredBytes = 0;
  std::uint64_t policerDrops = 0;    // refused by the token-bucket policer
  std::uint64_t queueDrops = 0;      // the drop-tail buffer was full
  std::uint64_t randomDrops = 0;     // random loss
  std::uint64_t blackholeDrops = 0;  // swallowed while black-holed
  std::uint64_t failDrops = 0;       // offered to or in flight on a failed link
  std::uint64_t reordered = 0;       // held back so that later packets overtake them

  std::uint64_t Drops() const {
    return policerDrops + queueDrops + randomDrops + blackholeDrops + failDrops;
  }
  LinkCounters operator-(const LinkCounters& o) const;
};

using Receiver = std::function<void(base::Bytes)>;

// One direction of a datagram path. A packet offered at time t passes, in this order:
//   1. black hole / failure: swallowed;
//   2. the token-bucket policer (if rate > 0): refilled at its rate up to its bucket size;
//      a packet whose cost (its size plus policerOverheadBytes) exceeds the tokens left is
//      dropped, otherwise it takes its cost in tokens;
//   3. the drop-tail buffer in front of the bottleneck: the bytes not yet serialized
//      (including the packet on the wire) plus this packet may not exceed bufferBytes;
//   4. the bottleneck: serialized back to back at rateBitsPerSecond;
//   5. random loss with probability `loss`;
//   6. propagation: delay plus a uniform jitter in [0, jitter) that never lets a packet
//      overtake the one before it; with probability `reorder` a packet is held back for
//      an extra reorderDelay instead, and later packets overtake it.
// With policerAfterQueue the policer moves behind the bottleneck (between 4 and 5): it
// judges each packet when its serialization ends, so it sees the packets at no more than
// the link rate, and a packet that the full buffer already dropped costs it no tokens. That
// is the order of a router whose queue feeds its policing filter (links.sh: the link
// emulator's queue, then nftables' limit).
struct DatagramLinkConfig {
  double rateBitsPerSecond = 0;  // 0: no bottleneck
  std::int64_t bufferBytes = 0;  // 0: unlimited buffer
  Duration delay{};
  Duration jitter{};
  double loss = 0;
  double reorder = 0;
  Duration reorderDelay{};
  double policerBitsPerSecond = 0;  // 0: no policer
  std::int64_t policerBucketBytes = 0;
  // Bytes the policer counts per packet beyond the datagram: a policer in a router sees the
  // IP packet, so it charges the IP and UDP headers too (kIPv4UDPHeaderBytes).
  std::int64_t policerOverheadBytes = 0;
  bool policerAfterQueue = false;  // the policer behind the bottleneck queue (see above)
};

inline constexpr std::int64_t kIPv4UDPHeaderBytes = 28;

// The bucket of an nftables byte limit, `limit rate over R bytes/second burst B bytes`: the
// kernel sizes it at one second of the rate plus the burst (its tokens are nanoseconds of
// the rate, at most 1 s × (R + B) / R), not at the burst alone. A full bucket lets R + B
// bytes through at any speed before the first drop. R and B are in bytes (nft's kbytes are
// 1024 bytes).
std::int64_t NftLimitBucketBytes(double bytesPerSecond, std::int64_t burstBytes);

// DatagramLink never blocks its sender: Send always returns at once, and the packet is
// either dropped (counted) or handed to the receiver at its arrival time.
class DatagramLink {
 public:
  DatagramLink(Simulator& sim, const DatagramLinkConfig& cfg, std::uint64_t seed);
  DatagramLink(const DatagramLink&) = delete;
  DatagramLink& operator=(const DatagramLink&) = delete;

  void SetReceiver(Receiver r) { receiver_ = std::move(r); }
  void Send(base::Bytes packet);

  // The configuration may be changed between events (new rate, loss, policer...); the
  // change applies to packets offered from then on.
  DatagramLinkConfig& Config() { return cfg_; }
  // While set, offered packets vanish without a trace (packets already past the entry
  // still arrive).
  void SetBlackHole(bool on) { blackhole_ = on; }
  bool BlackHoled() const { return blackhole_; }
  // From now on every offered or in-flight packet is dropped. Final.
  void Fail() { failed_ = true; }
  bool Failed() const { return failed_; }

  const LinkCounters& Counters() const { return counters_; }
  // Bytes waiting in the buffer or on the wire at the current time.
  std::int64_t BacklogBytes() const;
  // The policer's tokens at the current time, in bytes.
  double PolicerTokens();

 private:
  void refill(TimePoint at);
  bool police(std::int64_t size, TimePoint at);  // false: dropped (counted)
  Simulator& sim_;
  DatagramLinkConfig cfg_;
  Random rand_;
  Receiver receiver_;
  bool blackhole_ = false;
  bool failed_ = false;
  TimePoint busyUntil_{};    // when the bottleneck finishes its backlog
  TimePoint lastArrival_{};  // latest in-order arrival scheduled so far
  double tokens_ = -1;       // policer tokens; negative until first use (bucket full)
  TimePoint tokensAt_{};  // the policer's clock: it only moves forward
  LinkCounters counters_;
};

// One direction of a stream path: a reliable, in-order byte pipe carrying whole packets
// (as length-framed packets over TCP). Packets are serialized one after another at
// rateBitsPerSecond and arrive `delay` later, in order. The sender's side holds packets that
// are not yet serialized; it reports itself writable while they total less than
// unsentLimitBytes (as a socket with an unsent-data limit would unblock its writer).
// A stall stops both the serializer and arrivals until it ends; everything held arrives in
// order afterwards.
struct StreamLinkConfig {
  double rateBitsPerSecond = 0;
  Duration delay{};
  std::int64_t unsentLimitBytes = 65536;
  std::int64_t framingBytes = 2;  // per-packet length prefix, counted on the wire
};

class StreamLink {
 public:
  StreamLink(Simulator& sim, const StreamLinkConfig& cfg);
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  void SetReceiver(Receiver r) { receiver_ = std::move(r); }
  // Called when the link becomes writable again after Writable() was false.
  void SetOnWritable(std::function<void()> fn) { onWritable_ = std::move(fn); }

  // Queues a packet; false (and nothing queued) once the link failed. A sender that
  // honours Writable() is never refused for being full: the limit is advisory, as the
  // writer of a real socket blocks only after it has written past the limit.
  bool Send(base::Bytes packet);
  bool Writable() const { return !failed_ && unsentBytes_ < cfg_.unsentLimitBytes; }

  StreamLinkConfig& Config() { return cfg_; }
  // Stalls the link until `until` (extends a running stall, never shortens it).
  void StallUntil(TimePoint until);
  bool Stalled() const { return sim_.Now() < stalledUntil_; }
  // Drops every held packet and refuses new ones. Final.
  void Fail();
  bool Failed() const { return failed_; }
  // An orderly close by the sender: refuses new packets, delivers those already queued, then
  // calls `closed` (at once when nothing is held), as a socket's close sends its buffered
  // bytes before the end of the stream.
  void Close(std::function<void()> closed);
  bool Closing() const { return closing_; }

  const LinkCounters& Counters() const { return counters_; }
  std::int64_t UnsentBytes() const { return unsentBytes_; }

 private:
  void startNext();
  void finishSerializing();
  void arrive();
  void checkClosed();
  Simulator& sim_;
  StreamLinkConfig cfg_;
  Receiver receiver_;
  std::function<void()> onWritable_;
  std::deque<base::Bytes> unsent_;
  std::deque<base::Bytes> inFlight_;
  std::int64_t unsentBytes_ = 0;
  bool serializing_ = false;
  bool failed_ = false;
  bool closing_ = false;
  std::function<void()> onClosed_;
  TimePoint stalledUntil_{};
  LinkCounters counters_;
};

}  // namespace mirvak::sim
