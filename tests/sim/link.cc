/*
 * Models one direction of a link in the simulator's virtual time. DatagramLink settles a packet's
 * fate inside Send and schedules one arrival event for a packet that survives. StreamLink moves a
 * packet through two queues instead, unsent_ and then inFlight_, with separate events for the end
 * of serialization and the arrival. Scheduled events are not cancelled when a link fails, so their
 * handlers look at failed_ again when they run. They also capture the link itself, which must
 * therefore outlive them.
 */
#include "sim/link.h"

#include <algorithm>
#include <cmath>

namespace mirvak::sim {

// For example, 1250 bytes at 20 Mbit/s take 1250 * 8e9 / 2e7 = 500000 ns, half a millisecond.
Duration SerializationTime(std::int64_t bytes, double bitsPerSecond) {
  if (bitsPerSecond <= 0 || bytes <= 0) return Duration{0};
  return Duration{
      static_cast<std::int64_t>(std::llround(static_cast<double>(bytes) * 8e9 / bitsPerSecond))};
}

std::int64_t NftLimitBucketBytes(double bytesPerSecond, std::int64_t burstBytes) {
  return static_cast<std::int64_t>(bytesPerSecond) + burstBytes;
}

LinkCounters LinkCounters::operator-(const LinkCounters& o) const {
  LinkCounters d;
  d.offeredPackets = offeredPackets - o.offeredPackets;
  d.offeredBytes = offeredBytes - o.offeredBytes;
  d.deliveredPackets = deliveredPackets - o.deliveredPackets;
  d.deliveredBytes = deliveredBytes - o.deliveredBytes;
  d.policerDrops = policerDrops - o.policerDrops;
  d.queueDrops = queueDrops - o.queueDrops;
  d.randomDrops = randomDrops - o.randomDrops;
  d.blackholeDrops = blackholeDrops - o.blackholeDrops;
  d.failDrops = failDrops - o.failDrops;
  d.reordered = reordered - o.reordered;
  return d;
}

// ---- DatagramLink ----

DatagramLink::DatagramLink(Simulator& sim, const DatagramLinkConfig& cfg, std::uint64_t seed)
    : sim_(sim), cfg_(cfg), rand_(seed) {}

// No queue is stored: the backlog is the time left until busyUntil_ converted back to bytes at the
// current rate, so 0.5 ms left at 20 Mbit/s reads as 1250 bytes. Without a bottleneck it is 0.
std::int64_t DatagramLink::BacklogBytes() const {
  const TimePoint now = sim_.Now();
  if (busyUntil_ <= now || cfg_.rateBitsPerSecond <= 0) return 0;
  return static_cast<std::int64_t>(
      std::ceil(static_cast<double>((busyUntil_ - now).count()) * cfg_.rateBitsPerSecond / 8e9));
}

void DatagramLink::refill(TimePoint at) {
  const double bucket = static_cast<double>(cfg_.policerBucketBytes);
  if (tokens_ < 0) {
    tokens_ = bucket;
  } else if (at > tokensAt_) {
    // At 8 Mbit/s, 0.1 s of elapsed time adds 100000 bytes, capped at the bucket size.
    const double secs = std::chrono::duration<double>(at - tokensAt_).count();
    tokens_ = std::min(bucket, tokens_ + secs * cfg_.policerBitsPerSecond / 8);
  }
  // A policer behind the queue is asked about future moments, so a later call may carry an earlier
  // time. Letting the clock step back would credit the same interval twice.
  tokensAt_ = std::max(tokensAt_, at);
}

bool DatagramLink::police(std::int64_t size, TimePoint at) {
  refill(at);
  const auto cost = static_cast<double>(size + cfg_.policerOverheadBytes);
  // A refused packet takes no tokens, so a smaller one right after it may still pass.
  if (tokens_ < cost) {
    counters_.policerDrops++;
    return false;
  }
  tokens_ -= cost;
  return true;
}

double DatagramLink::PolicerTokens() {
  if (cfg_.policerBitsPerSecond <= 0) return 0;
  // Reading the level refills the bucket first, which is why this method is not const.
  refill(sim_.Now());
  return tokens_;
}

void DatagramLink::Send(base::Bytes packet) {
  const auto size = static_cast<std::int64_t>(packet.size());
  counters_.offeredPackets++;
  counters_.offeredBytes += static_cast<std::uint64_t>(size);
  if (failed_) {
    counters_.failDrops++;
    return;
  }
  if (blackhole_) {
    counters_.blackholeDrops++;
    return;
  }
  const TimePoint now = sim_.Now();
  const bool policed = cfg_.policerBitsPerSecond > 0;
  // In front of the queue the policer charges before the buffer check, so a packet the full buffer
  // then drops has still used its tokens.
  if (policed && !cfg_.policerAfterQueue && !police(size, now)) return;
  if (cfg_.bufferBytes > 0 && BacklogBytes() + size > cfg_.bufferBytes) {
    counters_.queueDrops++;
    return;
  }
  // The packet occupies the bottleneck from here on, even if the policer behind the queue or
  // random loss drops it below.
  const TimePoint start = std::max(now, busyUntil_);
  busyUntil_ = start + SerializationTime(size, cfg_.rateBitsPerSecond);
  // Behind the queue the policer judges the packet as it leaves the bottleneck; those
  // moments only grow, so its bucket is refilled in order.
  if (policed && cfg_.policerAfterQueue && !police(size, busyUntil_)) return;
  if (rand_.Chance(cfg_.loss)) {
    counters_.randomDrops++;
    return;
  }
  TimePoint arrival = busyUntil_ + cfg_.delay + rand_.Upto(cfg_.jitter);
  if (rand_.Chance(cfg_.reorder)) {
    counters_.reordered++;
    arrival += cfg_.reorderDelay;  // later packets overtake it; lastArrival_ stays
  } else {
    arrival = std::max(arrival, lastArrival_);
    lastArrival_ = arrival;
  }
  sim_.At(arrival, [this, p = std::move(packet)]() mutable {
    // Fail only sets a flag, so packets in flight at that moment are counted as dropped here, when
    // they would have arrived.
    if (failed_) {
      counters_.failDrops++;
      return;
    }
    counters_.deliveredPackets++;
    counters_.deliveredBytes += p.size();
    if (receiver_) receiver_(std::move(p));
  });
}

// ---- StreamLink ----

StreamLink::StreamLink(Simulator& sim, const StreamLinkConfig& cfg) : sim_(sim), cfg_(cfg) {}

bool StreamLink::Send(base::Bytes packet) {
  counters_.offeredPackets++;
  counters_.offeredBytes += packet.size();
  if (failed_ || closing_) {
    counters_.failDrops++;
    return false;
  }
  // finishSerializing subtracts the same sum, so framingBytes must not change while packets are
  // unsent.
  unsentBytes_ += static_cast<std::int64_t>(packet.size()) + cfg_.framingBytes;
  unsent_.push_back(std::move(packet));
  // When the serializer is busy, finishSerializing picks this packet up later through startNext.
  if (!serializing_) startNext();
  return true;
}

void StreamLink::StallUntil(TimePoint until) { stalledUntil_ = std::max(stalledUntil_, until); }

void StreamLink::Fail() {
  if (failed_) return;
  failed_ = true;
  counters_.failDrops += unsent_.size() + inFlight_.size();
  unsent_.clear();
  inFlight_.clear();
  unsentBytes_ = 0;
}

void StreamLink::Close(std::function<void()> closed) {
  if (closing_ || failed_) return;
  closing_ = true;
  onClosed_ = std::move(closed);
  // The check runs as its own event, so `closed` is never called from inside Close, even when
  // nothing is held.
  sim_.After(Duration{0}, [this] { checkClosed(); });
}

void StreamLink::checkClosed() {
  if (!closing_ || failed_ || !unsent_.empty() || !inFlight_.empty() || !onClosed_) return;
  // The callback is moved out and cleared before the call, so it runs at most once.
  auto fn = std::move(onClosed_);
  onClosed_ = nullptr;
  fn();
}

// Serializes the front packet but leaves it in unsent_ until finishSerializing, so it still counts
// against the writable limit while on the wire. A stall already running delays the start to its
// end.
void StreamLink::startNext() {
  if (failed_ || unsent_.empty()) {
    serializing_ = false;
    return;
  }
  serializing_ = true;
  TimePoint start = sim_.Now();
  if (start < stalledUntil_) start = stalledUntil_;
  const auto size = static_cast<std::int64_t>(unsent_.front().size()) + cfg_.framingBytes;
  sim_.At(start + SerializationTime(size, cfg_.rateBitsPerSecond), [this] { finishSerializing(); });
}

void StreamLink::finishSerializing() {
  if (failed_) return;
  if (Stalled()) {  // a stall began while this packet was on the wire
    // The packet completes when the stall ends, without being serialized again. If the stall was
    // extended meanwhile, the check repeats.
    sim_.At(stalledUntil_, [this] { finishSerializing(); });
    return;
  }
  const bool wasWritable = Writable();
  base::Bytes p = std::move(unsent_.front());
  unsent_.pop_front();
  unsentBytes_ -= static_cast<std::int64_t>(p.size()) + cfg_.framingBytes;
  inFlight_.push_back(std::move(p));
  sim_.After(cfg_.delay, [this] { arrive(); });
  startNext();
  // Fires only on the change from full to writable, and after startNext, so a callback that sends
  // at once finds serializing_ up to date.
  if (!wasWritable && Writable() && onWritable_) onWritable_();
}

// Each event takes whatever is at the front rather than a particular packet. One event is
// scheduled per packet, so order holds even when several events held by a stall run at the same
// instant.
void StreamLink::arrive() {
  if (failed_ || inFlight_.empty()) return;
  if (Stalled()) {  // held until the stall ends; re-queued in order
    sim_.At(stalledUntil_, [this] { arrive(); });
    return;
  }
  base::Bytes p = std::move(inFlight_.front());
  inFlight_.pop_front();
  counters_.deliveredPackets++;
  counters_.deliveredBytes += p.size();
  if (receiver_) receiver_(std::move(p));
  // Checked after the receiver has run, so the last packet is handed over before `closed` is
  // called.
  if (closing_) checkClosed();
}

}  // namespace mirvak::sim
