#pragma once

// bbr: the path congestion controller. A model-based controller of the BBR family with three
// states (startup, drain, probe-bandwidth) and no RTT-probing state, plus a policing detector
// that caps the rate at a measured policed bandwidth when a token-bucket policer is found,
// and that ends startup within the acknowledgements showing a deep bucket's first drops.
// On a datagram path startup ends as soon as a run of RTT samples shows a queue building at
// the bottleneck, and drains holding in-flight at one bdp; elsewhere it ends at a loss that
// comes behind a standing queue (a drop-tail buffer overflowed), instead of overflowing it
// again a round later. Probe-bandwidth's phase below the bandwidth lasts until a standing
// queue has drained.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/time.h"
#include "session/cc.h"
#include "session/rtt.h"
#include "session/sent_packet.h"

namespace mirvak::session {

// Gains.
inline constexpr double kStartupGain = 2.885;                   // pacing and window
inline constexpr double kDrainPacingGain = 0.3466204506065858;  // 1 / 2.885
inline constexpr double kProbeBwCwndGain = 2.0;
inline constexpr std::array<double, 8> kPacingCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
inline constexpr int kProbeBwEntryPhase = 2;
// Bandwidth filter length in rounds.
inline constexpr std::uint64_t kBwFilterRounds = 10;
// Minimum RTT windows.
inline constexpr base::Duration kMinRTTWindow = std::chrono::seconds(10);
inline constexpr base::Duration kRecentMinWindow = std::chrono::seconds(5);
// Policing detector.
inline constexpr int kPoliceIntervalRounds = 4;
inline constexpr std::uint64_t kPoliceHoldMin = 48;
inline constexpr std::uint64_t kPoliceHoldMax = 384;
inline constexpr std::uint64_t kPoliceCorrectAfter = 8;
inline constexpr std::uint64_t kPoliceOffRounds = 192;
inline constexpr std::uint64_t kCandidateExpiryRounds = 192;

// The largest segment size the controller counts with: min(MaxPacketSize, 1500).
inline constexpr int kMaxSegment = 1500;

// One per-round maximum of the delivery rate.
struct bwSample {
  std::uint64_t round = 0;
  double bw = 0;  // bytes per second
};

enum class bbrState : int { startup = 0, drain = 1, probeBw = 2 };

// bbr is the controller of one path. It keeps a non-owning reference to the path's rttStats
// (for the smoothed RTT used by the pacing floors), so the path must outlive it and keep its
// rttStats at a fixed address. Constant time per call over fixed-size state; allocates
// nothing. Lives on the session's loop.
class bbr final : public congestionControl {
 public:
  // mss: the segment size, min(the connection's MaxPacketSize, 1500); must be > 0.
  // quanta: the path sends in pacing quanta (datagram paths), so its window carries three
  // quanta on top of the bdp's share instead of three segments.
  bbr(int mss, const rttStats& rtt, bool quanta = false);

  base::Duration baseRTT() const override { return minRTT_; }
  double deliveryRate() const override;
  void onAcked(std::span<sentPacket* const> packets, std::int64_t inFlight, const rttStats& rtt,
               base::TimePoint now) override;
  void onAppLimited(std::int64_t inFlight) override;
  void onLost(std::span<sentPacket* const> packets, base::TimePoint now) override;
  void onSent(sentPacket& p, std::int64_t inFlight, base::TimePoint now) override;
  double pacingRate() const override;
  std::int64_t window() const override;

  // Read-only views for statistics and logs.
  bbrState state() const { return state_; }
  double btlBw() const { return btlBw_; }
  // The policed rate while a hold is active, else 0.
  double heldRate() const { return round_ < policedUntil_ ? policedBw_ : 0; }
  std::uint64_t round() const { return round_; }

 private:
  friend class bbrPeer;  // tests

  double bw() const;         // btlBw, capped at policedBw while holding
  std::int64_t bdp() const;  // bw × minRTT, or 32 × mss without an estimate
  double srtt() const;       // max(smoothed, 1 ms) in seconds
  void enterDrain();
  void updateMinRTT(const rttStats& rtt, base::TimePoint now);
  void police(std::uint64_t ackedBytes, bool appLimited, bool roundStart, base::TimePoint now);
  void watchStartupLoss(base::TimePoint now);
  bool watchArmed() const;
  bool queueing() const;  // startup's queue test: the RTT shows a standing queue
  // Startup's delay test on a datagram path (onAcked): a run of samples above the minimum.
  void watchStartupQueue(const sentPacket& P, std::int64_t inFlight, const rttStats& rtt,
                         base::TimePoint now);
  base::Duration startupQueueMargin() const;
  bool pacingCycleDrains() const;  // the current probe-bandwidth phase paces below 1
  // Probe-bandwidth's queue test: a queue stood all through the current phase.
  bool standingQueue(std::int64_t inFlight, base::TimePoint now) const;
  base::Duration queueMargin() const;  // RTT above the minimum that jitter may account for
  void holdFromStartup(double rate, base::TimePoint now);
  void newInterval(base::TimePoint now);

  int mss_;
  bool quanta_;
  bbrState state_ = bbrState::startup;
  double pacingGain_ = kStartupGain;
  double cwndGain_ = kStartupGain;
  std::uint64_t delivered_ = 0;
  base::TimePoint deliveredTime_{};
  base::TimePoint firstSent_{};
  std::uint64_t appLimitedUntil_ = 0;
  std::array<bwSample, kBwFilterRounds> bwSamples_{};
  std::uint64_t round_ = 0;
  std::uint64_t nextRound_ = 0;
  double btlBw_ = 0;
  base::Duration minRTT_{0};
  base::TimePoint minRTTStamp_{};
  base::Duration recentMin_{0};
  base::TimePoint recentMinStamp_{};
  double fullBw_ = 0;
  int fullBwCount_ = 0;
  int cycleIdx_ = 0;
  base::TimePoint cycleStamp_{};
  base::Duration phaseMinRTT_{0};  // smallest RTT sample since the current phase began
  base::TimePoint nearMinStamp_{};  // the latest RTT sample within queueMargin of minRTT
  // Policing detector.
  base::TimePoint ivStart_{};
  int ivRounds_ = 0;
  std::uint64_t ivDelivered_ = 0;
  std::uint64_t ivLost_ = 0;
  bool ivLimited_ = false;
  double policedBw_ = 0;
  std::uint64_t policedUntil_ = 0;
  std::uint64_t policedHold_ = 0;
  std::uint64_t heldFrom_ = 0;
  std::uint64_t policeOff_ = 0;
  bool lossExit_ = false;
  bool corrected_ = false;
  bool trimmed_ = false;  // the held rate was trimmed to a lightly lossy interval's (police)
  std::uint64_t rndDelivered_ = 0;
  std::uint64_t rndLost_ = 0;
  int lossRounds_ = 0;
  // Startup's queue test: the smallest RTT sample of the current round; and, once startup
  // ended on a loss behind a queue, the round until which the loss watch stays armed.
  base::Duration rndMinRTT_{0};
  std::uint64_t watchUntil_ = 0;
  base::TimePoint watchAfter_{};  // packets sent up to then neither open nor join a watch
  // Startup's loss watch (watchStartupLoss): the packets sent after a loss in startup.
  base::TimePoint watchFrom_{};        // send time of that lost packet; zero: not watching
  base::TimePoint watchLastSent_{};    // latest send time of an acknowledged packet since
  std::uint64_t watchAcked_ = 0;       // bytes acknowledged of the packets sent since
  std::uint64_t watchLost_ = 0;        // bytes lost of them
  base::TimePoint watchFirstSent_{};   // send time of the first of them acknowledged
  std::uint64_t watchFirstSize_ = 0;   // its size
  base::TimePoint watchFirstAcked_{};  // when it was acknowledged
  bool watchLimited_ = false;          // one of them was application-limited
  bool watchRefine_ = false;           // startup ended on the watch; the rate is refined
  // The packet sent last among those of the latest acknowledgement, and when that came:
  // loss detection runs after the acknowledgement that reveals a loss, so a watch opened
  // then counts it.
  base::TimePoint lastAckedSent_{};
  std::uint64_t lastAckedSize_ = 0;
  base::TimePoint lastAckedAt_{};
  // Startup's delay test: the current run of RTT samples above minRTT + startupQueueMargin,
  // and when its first came.
  int queueRun_ = 0;
  base::TimePoint queueRunFrom_{};
  // Startup ended on that test. The loss watch armed after it then also takes the losses of
  // packets sent before the exit and application-limited packets, and measures what passes
  // as a rate of both sending and acknowledgement (see watchStartupLoss).
  bool queueExit_ = false;
  // The watch's latest loss: when it was declared, and the bytes acknowledged and the latest
  // send time among them then (the part of the watch during which the path still dropped).
  base::TimePoint watchLossAt_{};
  std::uint64_t watchAckedAtLoss_ = 0;
  base::TimePoint watchSentAtLoss_{};
  bool lastAckedLimited_ = false;  // some packet of it was application-limited
  std::int64_t inFlight_ = 0;  // bytes in flight as last reported (sent, acknowledged, lost)
  const rttStats* rtt_;  // not owned: the path's statistics
};

// A new controller for a path: bbr with mss = min(maxPacketSize, 1500), bound to rtt.
std::unique_ptr<congestionControl> newBBR(int maxPacketSize, const rttStats& rtt);

}  // namespace mirvak::session
