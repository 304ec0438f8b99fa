#include "session/bbr.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace mirvak::session {

namespace {

constexpr int kInitialWindowSegments = 32;  // window and pacing base without an estimate
constexpr int kMinWindowSegments = 4;
// The window carries three send quanta on top of the gain's share of the bdp. A path paced
// in quanta sends and is acknowledged in bursts (pacing quanta, batched sends and receives),
// so its quantum is a millisecond at the bandwidth, at least one segment and at most 64 KiB;
// without that stall between bursts a fast path with a short RTT cannot fill its link. On
// other paths a quantum is one segment.
constexpr int kWindowExtraQuanta = 3;
constexpr double kQuantumSeconds = 0.001;
constexpr std::int64_t kMaxQuantum = 64 * 1024;
constexpr double kFullBwGrowth = 1.25;
constexpr int kFullBwRounds = 3;
constexpr int kHeavyLossMinSegments = 20;  // bytes moved in a round to judge its loss
constexpr int kIntervalMinSegments = 40;   // bytes moved in an interval to judge it
constexpr double kRateMatch = 0.125;
// A hold that loses more than 0.5 % (but under 5 %) of its bytes sits a little above the
// policer's rate; the policer's bucket is dry by then, so the interval delivered the
// policer's rate, and the hold takes it, once a hold. A deep bucket refills under a hold
// below its rate and then overruns by that much more when the hold ends, so the held rate
// is best close to the policer's, not a safe margin below it.
constexpr int kTrimLossPerMille = 5;
// Startup's queue test: the latest RTT sample and every one of the current round above
// minRTT + minRTT / 8, that margin kept within [4 ms, 16 ms] so that jitter on short paths
// and long ones alike does not pass for a queue.
constexpr base::Duration kStartupQueueMarginMin = std::chrono::milliseconds(4);
constexpr base::Duration kStartupQueueMarginMax = std::chrono::milliseconds(16);
// The probe-bandwidth phase paced below the bandwidth lasts past its one minimum RTT while
// a queue still stands, up to this many minimum RTTs in all. The bandwidth filter keeps the
// largest sample of ten rounds, so jitter in the acknowledgements' timing leaves it a little
// above the bottleneck's rate, and the six phases at gain 1 add that excess to the queue in
// every cycle; draining it in the same cycle keeps it from creeping up to the window.
constexpr int kDrainPhaseMaxRTTs = 4;
// ... and only while some RTT sample came within the margin of the minimum in the last this
// many minimum RTTs (two cycles): the queue built up since the path last ran empty.
constexpr int kQueueFreshRTTs = 16;
// Startup's delay test on a datagram path: a run of at least this many RTT samples, over at
// least this much time, all above minRTT + minRTT / 16 (kept within [2 ms, 8 ms]), from the
// third round on, each of an acknowledgement that was not application-limited and left more
// than a bdp in flight. Startup's pacing gain sends 2.9 times what the pipe delivers, so by
// the time a queue shows in the RTT (one round trip after it began) the sender has already
// committed about 1.2 bdp beyond the pipe; a queue of an eighth of the minimum RTT came too
// late for a one-bdp buffer. A run of samples (not a single one) spanning a millisecond
// keeps a sender's or a receiver's stall from passing for a queue, and jitter of up to a
// millisecond each way stays under the margin.
constexpr int kStartupQueueRunSamples = 2;
constexpr base::Duration kStartupQueueRunSpan = std::chrono::milliseconds(1);
constexpr std::uint64_t kStartupQueueMinRound = 3;
constexpr base::Duration kStartupDelayMarginMin = std::chrono::milliseconds(2);
constexpr base::Duration kStartupDelayMarginMax = std::chrono::milliseconds(8);
// After that exit the drain phase's window is one bdp: nothing more is sent until the
// queue has drained into the pipe, so a policer behind the queue whose bucket runs dry
// meanwhile finds as little as possible in flight.
constexpr double kQueueExitDrainCwndGain = 1.0;
// The loss watch after that exit: a verdict needs this many segments acknowledged (a stall
// of a few milliseconds in the acknowledgements of a drop-tail buffer's overflow must not
// pass for a policer's low rate), within half a minimum RTT of send times after the first
// loss; and the watch ends a quarter of a minimum RTT after its first acknowledgement
// (later, a drained queue or a paused sender would make a drop-tail buffer look like a
// policer).
constexpr int kQueueWatchAckedSegments = 12;
// Startup's loss watch acts only when the path passes at most this share of the bandwidth
// it delivered before: a policer's bucket ran dry, not a full buffer (which passes the
// bandwidth already measured).
constexpr double kWatchRateShare = 1.0 / 3;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Byte counts derived from rates stay far below this, so that adding a few segments to them
// cannot overflow; a rate gone wild saturates instead of overflowing the conversion.
constexpr std::int64_t kMaxBytes = std::int64_t{1} << 60;

std::int64_t toBytes(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= static_cast<double>(kMaxBytes)) return kMaxBytes;
  return static_cast<std::int64_t>(v);  // truncates
}

std::uint64_t sizeOf(const sentPacket& p) {
  return p.size > 0 ? static_cast<std::uint64_t>(p.size) : 0;
}

}  // namespace

bbr::bbr(int mss, const rttStats& rtt, bool quanta) : mss_(mss), quanta_(quanta), rtt_(&rtt) {
  assert(mss > 0);
}

std::unique_ptr<congestionControl> newBBR(int maxPacketSize, const rttStats& rtt) {
  return std::make_unique<bbr>(std::clamp(maxPacketSize, 1, kMaxSegment), rtt);
}

double bbr::bw() const { return round_ < policedUntil_ ? std::min(btlBw_, policedBw_) : btlBw_; }

std::int64_t bbr::bdp() const {
  if (btlBw_ == 0 || minRTT_ == base::Duration{0}) {
    return std::int64_t{kInitialWindowSegments} * mss_;
  }
  return toBytes(bw() * seconds(minRTT_));
}

double bbr::srtt() const { return seconds(std::max(rtt_->smoothed, kGranularity)); }

void bbr::enterDrain() {
  state_ = bbrState::drain;
  pacingGain_ = kDrainPacingGain;
  cwndGain_ = kStartupGain;
}

void bbr::onSent(sentPacket& p, std::int64_t inFlight, base::TimePoint now) {
  if (inFlight <= 0) {
    // The path was idle: a new busy period starts now, so the idle time does not dilute the
    // delivery-rate samples of the packets sent from here on.
    firstSent_ = now;
    deliveredTime_ = now;
  }
  inFlight_ = std::max<std::int64_t>(inFlight, 0) + (p.ackEliciting ? p.size : 0);
  p.delivered = delivered_;
  p.deliveredTime = deliveredTime_;
  p.firstSent = firstSent_;
  p.appLimited = appLimitedUntil_ != 0;
}

void bbr::onAppLimited(std::int64_t inFlight) {
  const std::uint64_t until =
      delivered_ + static_cast<std::uint64_t>(std::max<std::int64_t>(inFlight, 0));
  appLimitedUntil_ = until == 0 ? 1 : until;
}

void bbr::onLost(std::span<sentPacket* const> packets, base::TimePoint now) {
  for (const sentPacket* p : packets) {
    ivLost_ += sizeOf(*p);
    rndLost_ += sizeOf(*p);
    inFlight_ = std::max<std::int64_t>(inFlight_ - p->size, 0);
  }
  const bool mayOpen = watchArmed();
  if (watchFrom_ == base::TimePoint{} && !mayOpen) return;
  const std::uint64_t enough = kHeavyLossMinSegments * static_cast<std::uint64_t>(mss_);
  for (const sentPacket* p : packets) {
    // After startup ended on a buffer's overflow, the packets it sent into the full buffer
    // are that buffer's losses: only those sent since may show a policer.
    if (p->sent <= watchAfter_ && !queueExit_) continue;
    // A watch that has seen enough with little loss (random loss) gives way to a new one
    // from this loss, so that it does not blur a policer's first drops.
    const std::uint64_t total = watchAcked_ + watchLost_;
    const bool light = !watchRefine_ && total >= enough && 5 * watchLost_ < total;
    if ((watchFrom_ == base::TimePoint{} || light) && mayOpen) {
      // The first loss: watch what the packets sent after it deliver.
      watchFrom_ = p->sent;
      watchLastSent_ = p->sent;
      watchAcked_ = 0;
      watchLost_ = 0;
      watchLimited_ = false;
      watchRefine_ = false;
      watchLossAt_ = {};
      watchAckedAtLoss_ = 0;
      watchSentAtLoss_ = {};
      if (lastAckedAt_ == now && lastAckedSent_ > p->sent) {
        watchFirstSent_ = lastAckedSent_;
        watchFirstSize_ = lastAckedSize_;
        watchFirstAcked_ = now;
        watchAcked_ = lastAckedSize_;
        watchLastSent_ = lastAckedSent_;
        watchLimited_ = lastAckedLimited_;
      }
      continue;
    }
    if (p->sent > watchFrom_) {
      watchLost_ += sizeOf(*p);
      watchLossAt_ = now;
      watchAckedAtLoss_ = watchAcked_;
      watchSentAtLoss_ = watchLastSent_;
    }
  }
  watchStartupLoss(now);
  // A loss in startup behind a standing queue: a drop-tail buffer overflowed (or the queue
  // in front of a policer did). Startup's window of 2.885 bdp is already in flight, and at
  // its pacing gain the bytes this loss frees would go out at once into the full queue and
  // overflow it again a round later; drain instead. The loss watch stays armed, since a
  // policer behind that queue shows itself only from here on.
  if (state_ == bbrState::startup && !packets.empty() && queueing()) {
    enterDrain();
    watchUntil_ = round_ + kBwFilterRounds;
    // The watch opened on the overflow would compare what the drain phase sends (a third of
    // the bandwidth, all of it delivered) with the overflow's losses and find a policer
    // where there is none; it starts again from the next loss of a packet sent from now on.
    watchFrom_ = {};
    watchAfter_ = now;
  }
}

void bbr::onAcked(std::span<sentPacket* const> packets, std::int64_t inFlight, const rttStats& rtt,
                  base::TimePoint now) {
  // The packet sent last among those acknowledged (the first of equals) carries the
  // delivery-rate state of the sample.
  std::uint64_t acked = 0;
  const sentPacket* last = nullptr;
  for (const sentPacket* p : packets) {
    acked += sizeOf(*p);
    if (last == nullptr || p->sent > last->sent) last = p;
  }
  delivered_ += acked;
  inFlight_ = inFlight;
  if (last == nullptr) return;
  const sentPacket& P = *last;

  deliveredTime_ = now;
  firstSent_ = P.sent;
  lastAckedSent_ = P.sent;
  lastAckedSize_ = sizeOf(P);
  lastAckedAt_ = now;
  lastAckedLimited_ = false;
  for (const sentPacket* p : packets) lastAckedLimited_ = lastAckedLimited_ || p->appLimited;
  if (appLimitedUntil_ != 0 && appLimitedUntil_ < delivered_) appLimitedUntil_ = 0;

  // A round ends when a packet sent after the previous round's end is acknowledged.
  bool roundStart = false;
  if (P.delivered >= nextRound_) {
    nextRound_ = delivered_;
    round_++;
    roundStart = true;
  }
  if (roundStart) rndMinRTT_ = base::Duration{0};
  if (rtt.hasSample && (rndMinRTT_ == base::Duration{0} || rtt.latest < rndMinRTT_)) {
    rndMinRTT_ = rtt.latest;
  }

  if (rtt.hasSample && (phaseMinRTT_ == base::Duration{0} || rtt.latest < phaseMinRTT_)) {
    phaseMinRTT_ = rtt.latest;
  }
  updateMinRTT(rtt, now);
  if (rtt.hasSample && rtt.latest <= minRTT_ + queueMargin()) nearMinStamp_ = now;
  if (quanta_ && state_ == bbrState::startup) watchStartupQueue(P, inFlight, rtt, now);
  police(acked, P.appLimited, roundStart, now);
  if (watchFrom_ != base::TimePoint{}) {
    for (const sentPacket* p : packets) {
      if (p->sent <= watchFrom_) continue;
      if (watchAcked_ == 0) {
        watchFirstSent_ = p->sent;
        watchFirstSize_ = sizeOf(*p);
        watchFirstAcked_ = now;
      }
      watchAcked_ += sizeOf(*p);
      if (p->appLimited && !watchRefine_) watchLimited_ = true;
      watchLastSent_ = std::max(watchLastSent_, p->sent);
    }
    watchStartupLoss(now);
  }

  // Delivery-rate sample over the longer of the send and the acknowledgement intervals.
  const base::Duration interval = std::max(now - P.deliveredTime, P.sent - P.firstSent);
  if (interval > base::Duration{0}) {
    const std::uint64_t bytes = delivered_ >= P.delivered ? delivered_ - P.delivered : 0;
    const double rate = static_cast<double>(bytes) / seconds(interval);
    // An application-limited sample still counts when a queue has built up: then the path,
    // not the application, set the rate.
    const bool inflated =
        minRTT_ > base::Duration{0} && rtt.latest > minRTT_ + minRTT_ / 2 && bdp() <= 2 * inFlight;
    if (!P.appLimited || rate >= btlBw_ || inflated) {
      bwSample& slot = bwSamples_[round_ % kBwFilterRounds];
      if (slot.round == round_) {
        slot.bw = std::max(slot.bw, rate);
      } else {
        slot = bwSample{round_, rate};
      }
      btlBw_ = 0;
      for (const bwSample& s : bwSamples_) {
        if (s.round + kBwFilterRounds > round_) btlBw_ = std::max(btlBw_, s.bw);
      }
    }
  }

  switch (state_) {
    case bbrState::startup:
      if (roundStart && !P.appLimited) {
        if (btlBw_ >= kFullBwGrowth * fullBw_) {
          fullBw_ = btlBw_;
          fullBwCount_ = 0;
        } else if (++fullBwCount_ >= kFullBwRounds) {
          enterDrain();
        }
      }
      break;
    case bbrState::drain:
      if (inFlight <= bdp()) {
        state_ = bbrState::probeBw;
        cwndGain_ = kProbeBwCwndGain;
        cycleIdx_ = kProbeBwEntryPhase;
        cycleStamp_ = now;
        phaseMinRTT_ = base::Duration{0};
        pacingGain_ = kPacingCycle[static_cast<std::size_t>(cycleIdx_)];
      }
      break;
    case bbrState::probeBw:
      // Phases advance on time alone: each lasts a little more than one minimum RTT.
      if (minRTT_ > base::Duration{0} && now - cycleStamp_ > minRTT_) {
        if (pacingCycleDrains() && standingQueue(inFlight, now) &&
            now - cycleStamp_ <= kDrainPhaseMaxRTTs * minRTT_) {
          break;
        }
        cycleIdx_ = (cycleIdx_ + 1) % static_cast<int>(kPacingCycle.size());
        cycleStamp_ = now;
        phaseMinRTT_ = base::Duration{0};
        pacingGain_ = kPacingCycle[static_cast<std::size_t>(cycleIdx_)];
      }
      break;
  }
}

void bbr::updateMinRTT(const rttStats& rtt, base::TimePoint now) {
  if (!rtt.hasSample) return;
  const base::Duration latest = rtt.latest;
  if (recentMin_ == base::Duration{0} || latest <= recentMin_ ||
      now - recentMinStamp_ > kRecentMinWindow) {
    recentMin_ = latest;
    recentMinStamp_ = now;
  }
  if (minRTT_ == base::Duration{0} || latest <= minRTT_) {
    minRTT_ = latest;
    minRTTStamp_ = now;
  } else if (now - minRTTStamp_ > kMinRTTWindow) {
    // The estimate expires into the recent minimum; the window is never cut to re-measure.
    minRTT_ = recentMin_;
    minRTTStamp_ = recentMinStamp_;
  }
}

void bbr::newInterval(base::TimePoint now) {
  ivStart_ = now;
  ivRounds_ = 0;
  ivDelivered_ = 0;
  ivLost_ = 0;
  ivLimited_ = false;
}

// The policing detector. A token-bucket policer shows as a steady share of lost bytes while
// the delivery rate stays at the token rate. Measured over intervals of 4 rounds: a lossy
// interval leaves a candidate rate, a second one within 12.5 % of it confirms a hold at that
// rate, and every further confirmation doubles the hold (48 to 384 rounds). In a hold whose
// loss persists the held rate is corrected once; if loss persists after that, the detector
// switches itself off for 192 rounds.
void bbr::police(std::uint64_t ackedBytes, bool appLimited, bool roundStart, base::TimePoint now) {
  if (ivStart_ == base::TimePoint{}) ivStart_ = now;
  ivDelivered_ += ackedBytes;
  rndDelivered_ += ackedBytes;
  if (appLimited) ivLimited_ = true;
  if (!roundStart) return;

  const std::uint64_t mss = static_cast<std::uint64_t>(mss_);
  // The round that just ended: heavy loss is at least 20 % lost with at least 20 segments
  // moved.
  const std::uint64_t rndTotal = rndDelivered_ + rndLost_;
  if (5 * rndLost_ >= rndTotal && rndTotal >= kHeavyLossMinSegments * mss) {
    lossRounds_++;
  } else {
    lossRounds_ = 0;
  }
  rndDelivered_ = 0;
  rndLost_ = 0;

  const base::Duration elapsed = now - ivStart_;
  const double d = seconds(elapsed);
  const bool elapsedOK = elapsed > base::Duration{0};

  // Two heavy-loss rounds in startup: leave startup at once and hold the rate delivered so
  // far in this interval, provisionally, for 48 rounds.
  if (round_ >= policeOff_ && state_ == bbrState::startup && lossRounds_ >= 2 && elapsedOK) {
    holdFromStartup(static_cast<double>(ivDelivered_) / d, now);
    return;
  }

  if (++ivRounds_ < kPoliceIntervalRounds) return;

  const std::uint64_t total = ivDelivered_ + ivLost_;
  if (round_ >= policeOff_ && !ivLimited_ && total >= kIntervalMinSegments * mss && elapsedOK) {
    if (round_ >= policedUntil_) {
      // Not holding.
      const bool lossy = 5 * ivLost_ >= total || (policedHold_ > 0 && 20 * ivLost_ >= total);
      if (lossy) {
        const double g = static_cast<double>(ivDelivered_) / d;
        if (policedBw_ > 0 && std::abs(g - policedBw_) <= kRateMatch * policedBw_) {
          if (policedHold_ == 0) policedBw_ = (g + policedBw_) / 2;
          policedHold_ = std::min(std::max(2 * policedHold_, kPoliceHoldMin), kPoliceHoldMax);
          policedUntil_ = round_ + policedHold_;
          heldFrom_ = round_;
          corrected_ = false;  // a new hold may be corrected once
          trimmed_ = false;
        } else {
          policedBw_ = g;
          policedHold_ = 0;
        }
      } else if (round_ >= policedUntil_ + kCandidateExpiryRounds) {
        policedBw_ = 0;
        policedHold_ = 0;
      }
    } else if (round_ - heldFrom_ >= kPoliceCorrectAfter) {
      // Holding for at least 8 rounds.
      if (total > 20 * ivLost_) {
        corrected_ = false;  // loss below 5 %: the held rate fits
        if (!trimmed_ && 1000 * ivLost_ >= kTrimLossPerMille * total) {
          policedBw_ = static_cast<double>(ivDelivered_) / d;
          trimmed_ = true;
        }
      } else if (corrected_) {
        // Loss persists after one correction: not a policer we can match. Switch off.
        policedBw_ = 0;
        policedHold_ = 0;
        policedUntil_ = round_;
        corrected_ = false;
        policeOff_ = round_ + kPoliceOffRounds;
        if (lossExit_) {
          lossExit_ = false;
          state_ = bbrState::startup;
          pacingGain_ = kStartupGain;
          cwndGain_ = kStartupGain;
          fullBw_ = 0;
          fullBwCount_ = 0;
          queueExit_ = false;
          queueRun_ = 0;
        }
      } else {
        policedBw_ = static_cast<double>(ivDelivered_) / d;
        corrected_ = true;
        heldFrom_ = round_;
      }
    }
  }
  newInterval(now);
}

bool bbr::pacingCycleDrains() const {
  return kPacingCycle[static_cast<std::size_t>(cycleIdx_)] < 1;
}

// A queue stood at the bottleneck all through the current phase: more than a bdp in flight,
// and not one RTT sample since the phase began came within the margin of the minimum (the
// receiver's acknowledgement delay varies, a standing queue delays every sample). Only a
// queue that built up since the path last ran empty counts: a path whose RTT grew for good
// (its minimum taken over a route since gone, until that minimum expires) shows the same
// delay without a queue to drain.
bool bbr::standingQueue(std::int64_t inFlight, base::TimePoint now) const {
  if (minRTT_ == base::Duration{0} || phaseMinRTT_ == base::Duration{0}) return false;
  return inFlight > bdp() && phaseMinRTT_ > minRTT_ + queueMargin() &&
         now - nearMinStamp_ <= kQueueFreshRTTs * minRTT_;
}

base::Duration bbr::queueMargin() const {
  return std::clamp(minRTT_ / 8, kStartupQueueMarginMin, kStartupQueueMarginMax);
}

bool bbr::queueing() const {
  if (!rtt_->hasSample || minRTT_ == base::Duration{0} || rndMinRTT_ == base::Duration{0}) {
    return false;
  }
  const base::Duration margin = queueMargin();
  return rtt_->latest > minRTT_ + margin && rndMinRTT_ > minRTT_ + margin;
}

base::Duration bbr::startupQueueMargin() const {
  return std::clamp(minRTT_ / 16, kStartupDelayMarginMin, kStartupDelayMarginMax);
}

void bbr::watchStartupQueue(const sentPacket& P, std::int64_t inFlight, const rttStats& rtt,
                            base::TimePoint now) {
  if (!rtt.hasSample || minRTT_ == base::Duration{0}) return;
  if (P.appLimited || inFlight <= bdp() || rtt.latest <= minRTT_ + startupQueueMargin()) {
    queueRun_ = 0;
    return;
  }
  if (queueRun_++ == 0) queueRunFrom_ = now;
  if (queueRun_ < kStartupQueueRunSamples || now - queueRunFrom_ < kStartupQueueRunSpan ||
      round_ < kStartupQueueMinRound) {
    return;
  }
  enterDrain();
  cwndGain_ = kQueueExitDrainCwndGain;
  queueExit_ = true;
  queueRun_ = 0;
  // A policer behind the queue shows itself from here on: the loss watch stays armed while
  // the bandwidth filter holds startup's estimate.
  watchUntil_ = round_ + kBwFilterRounds;
  watchFrom_ = {};
  watchAfter_ = now;
}

// The loss watch opens on a loss in startup; and after startup ended on a loss behind a
// queue, for as long as the bandwidth filter still holds startup's estimate (10 rounds)
// and no hold began: the queue in front of a deep policer fills before its bucket runs
// dry, so the policer's first drops may come only then.
bool bbr::watchArmed() const {
  return round_ >= policeOff_ && round_ >= policedUntil_ &&
         (state_ == bbrState::startup || round_ < watchUntil_);
}

void bbr::holdFromStartup(double rate, base::TimePoint now) {
  watchUntil_ = 0;
  enterDrain();
  policedBw_ = rate;
  policedHold_ = kPoliceHoldMin;
  lossExit_ = true;
  policedUntil_ = round_ + kPoliceHoldMin;
  heldFrom_ = round_;
  corrected_ = false;  // a new hold may be corrected once
  trimmed_ = false;
  newInterval(now);
}

// Startup's loss watch. A policer whose bucket is deep (nftables keeps a second of its rate
// plus the burst) lets startup grow to the link's rate before its first drop; from then on
// it passes its token rate and drops the rest, most of what startup sends. Waiting for two
// heavy-loss rounds costs two rounds at the link's rate, and the interval's delivery rate
// still holds the bucket's burst. So from the first loss in startup the packets sent after
// it are watched. As soon as at least 20 segments of them are resolved, at least 20 % of
// them were lost and what they delivered over their span of send times is at most a third
// of btlBw (a full buffer passes the bandwidth already measured; a dry bucket passes far
// less) while the latest RTT is under twice the minimum, startup ends and that rate is
// held provisionally. The watch goes on until the span reaches one minimum RTT, and then
// the held rate becomes the rate between the first and the last packet that passed, once.
// A watch ends without a verdict when an application-limited packet is acknowledged (its
// rate says nothing about the path), or when it spans a minimum RTT without a verdict; the
// next loss starts a new one.
void bbr::watchStartupLoss(base::TimePoint now) {
  if (watchFrom_ == base::TimePoint{}) return;
  const bool active = watchRefine_ ? round_ < policedUntil_ : watchArmed();
  // A watch opened on the loss of a packet sent before a queue exit: what the queue still
  // feeds the policer after the exit. One opened later (a bucket that ran dry only after the
  // queue drained) is judged as in startup.
  const bool afterQueue = queueExit_ && watchFrom_ <= watchAfter_;
  // After a queue exit the drain phase and a send buffer full of lost data hold the sender
  // back while the queue still feeds the policer: application-limited packets are expected.
  if (!active || (watchLimited_ && !afterQueue) || round_ < policeOff_ ||
      minRTT_ == base::Duration{0}) {
    watchFrom_ = {};
    return;
  }
  const base::Duration span = watchLastSent_ - watchFrom_;
  if (span <= base::Duration{0} || watchAcked_ == 0) return;
  double rate = static_cast<double>(watchAcked_) / seconds(span);
  if (afterQueue && !watchRefine_) {
    // Only packets sent before the exit count: the drain phase then sends nothing until the
    // queue is gone, and the gap that leaves in the acknowledgements of later packets would
    // pass for a policer's low rate.
    if (span > minRTT_ / 2 || watchLastSent_ > watchAfter_) {
      watchFrom_ = {};
      return;
    }
    // A queue in front of the policer stretches the send times of what passes, one behind
    // it compresses the acknowledgements: the lower of the two rates holds for both.
    const base::Duration ackSpan = now - watchFirstAcked_;
    if (ackSpan <= base::Duration{0} || watchAcked_ <= watchFirstSize_) return;
    rate = std::min(rate, static_cast<double>(watchAcked_ - watchFirstSize_) / seconds(ackSpan));
  }
  if (watchRefine_) {
    // Between the first and the last packet that passed, the bytes after the first one
    // passed in that time: measured over the longer of their send and acknowledgement
    // times, as a delivery-rate sample is, since a queue before the policer stretches the
    // one and a queue after it compresses the other.
    const base::Duration passSpan =
        std::max(watchLastSent_ - watchFirstSent_, now - watchFirstAcked_);
    if (span >= minRTT_) {
      if (afterQueue) {
        // After a queue exit the sender pauses (the drain phase, then the hold's own
        // window), and a policer it no longer feeds passes less than its rate: only the part
        // of the watch up to its latest loss counts, when the path was still dropping.
        if (watchLossAt_ > watchFirstAcked_ && watchAckedAtLoss_ > watchFirstSize_) {
          const double passed = static_cast<double>(watchAckedAtLoss_ - watchFirstSize_);
          double fed = passed / seconds(watchLossAt_ - watchFirstAcked_);
          if (watchSentAtLoss_ > watchFirstSent_) {
            fed = std::min(fed, passed / seconds(watchSentAtLoss_ - watchFirstSent_));
          }
          policedBw_ = fed;
        }
      } else if (passSpan > base::Duration{0} && watchAcked_ > watchFirstSize_) {
        policedBw_ = static_cast<double>(watchAcked_ - watchFirstSize_) / seconds(passSpan);
      }
      watchFrom_ = {};
    }
    return;
  }
  const std::uint64_t total = watchAcked_ + watchLost_;
  // Two packets at least must have passed, for a rate between passes; and they came back
  // within twice the minimum RTT: a policer drops without queueing, while packets that
  // pass a drop-tail buffer in overflow wait behind a full queue.
  // After a queue exit the queue in front of the policer is expected, and the rate needs a
  // few more packets since it is taken over a short span.
  const std::uint64_t mss = static_cast<std::uint64_t>(mss_);
  if (total >= kHeavyLossMinSegments * mss && watchAcked_ > watchFirstSize_ &&
      (!afterQueue || watchAcked_ >= kQueueWatchAckedSegments * mss) &&
      5 * watchLost_ >= total && rate <= kWatchRateShare * btlBw_ &&
      (afterQueue || rtt_->latest < 2 * minRTT_)) {
    holdFromStartup(rate, now);
    watchRefine_ = true;
    return;
  }
  if ((afterQueue && now - watchFirstAcked_ > minRTT_ / 4) || span >= minRTT_) {
    watchFrom_ = {};
  }
}

std::int64_t bbr::window() const {
  const std::int64_t mss = mss_;
  if (btlBw_ == 0) return kInitialWindowSegments * mss;
  const std::int64_t quantum =
      quanta_ ? std::clamp(toBytes(bw() * kQuantumSeconds), mss, kMaxQuantum) : mss;
  std::int64_t w = toBytes(static_cast<double>(bdp()) * cwndGain_) + kWindowExtraQuanta * quantum;
  w = std::max(w, kMinWindowSegments * mss);
  if (state_ == bbrState::startup) w = std::max(w, kInitialWindowSegments * mss);
  return w;
}

double bbr::pacingRate() const {
  const double s = srtt();
  const double startupFloor = kInitialWindowSegments * static_cast<double>(mss_) * kStartupGain / s;
  if (btlBw_ == 0) return startupFloor;
  // The phase paced below the bandwidth drains the queue the probe left: once in flight is
  // down to one bdp the queue is gone, and the path holds it there at the bandwidth
  // instead of letting the bottleneck idle for the rest of the phase.
  const double gain =
      pacingGain_ < 1 && state_ == bbrState::probeBw && inFlight_ <= bdp() ? 1.0 : pacingGain_;
  // While a hold is active the held rate applies without gain.
  const double rate = round_ < policedUntil_ ? std::min(btlBw_, policedBw_) : btlBw_ * gain;
  const double floor = state_ == bbrState::startup
                           ? startupFloor
                           : kMinWindowSegments * static_cast<double>(mss_) / s;
  return std::max(rate, floor);
}

double bbr::deliveryRate() const { return state_ == bbrState::startup ? 0 : bw(); }

}  // namespace mirvak::session
