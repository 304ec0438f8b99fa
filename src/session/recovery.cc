// Acknowledgement processing and loss detection (RFC 9002 rules, applied per path with the
// path's own sequence numbers, since packet numbers are shared by all paths).

#include <algorithm>

#include "session/path.h"
#include "session/session.h"

namespace mirvak::session {

using namespace std::chrono_literals;

bool Session::acksNeverSent(const wire::Frame& f) const {
  // Ranges are ordered from the highest down; the first holds the largest number.
  if (f.Ranges.front().Hi >= sendPN_) return true;
  const std::uint64_t lowest = f.Ranges.back().Lo;
  for (std::size_t k = 0; k < skippedN_; k++) {
    const std::uint64_t s = skipped_[(skippedHead_ + k) % kSkipsKept];
    if (s < lowest || s > f.Ranges.front().Hi) continue;
    // The range with the smallest Hi at or above s, by binary search.
    std::size_t lo = 0, hi = f.Ranges.size();
    while (lo + 1 < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (f.Ranges[mid].Hi >= s) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    if (f.Ranges[lo].Lo <= s && s <= f.Ranges[lo].Hi) return true;
  }
  return false;
}

base::Error Session::onAck(base::TimePoint now, const wire::Frame& f) {
  if (f.Ranges.empty()) return {};
  if (acksNeverSent(f)) return kAckNeverSent;
  const std::uint64_t largest = f.Ranges.front().Hi;
  // The ACK's delay, capped long before it could overflow (rttStats caps it at 25 ms anyway).
  const base::Duration reported =
      f.AckDelay > 1'000'000 ? base::Duration(1s) : base::Duration(f.AckDelay * 1000);
  for (std::size_t pi = 0; pi < paths_.size(); pi++) {
    path& p = *paths_[pi];
    acked_.clear();
    // Records are in packet-number order; walk the ranges from the lowest up alongside.
    std::size_t ri = f.Ranges.size();
    std::size_t lastIdx = 0;
    for (std::size_t i = 0; i < p.sent.size(); i++) {
      sentPacket* sp = p.sent[i];
      if (sp->done) continue;
      if (sp->pn > largest) break;
      while (ri > 0 && f.Ranges[ri - 1].Hi < sp->pn) ri--;
      if (ri == 0) break;
      if (f.Ranges[ri - 1].Lo <= sp->pn) {
        acked_.push_back(sp);
        lastIdx = i;
      }
    }
    if (acked_.empty()) continue;
    if (p.reliable) {
      // A stream connection delivers in order: everything sent before an acknowledged
      // packet has arrived too.
      acked_.clear();
      for (std::size_t i = 0; i <= lastIdx; i++) {
        sentPacket* sp = p.sent[i];
        if (!sp->done) acked_.push_back(sp);
      }
    }
    p.lastAcked = now;
    p.validated = true;  // the peer received a packet sent on this path
    sentPacket* last = acked_.back();
    if (!p.anyAcked || last->seq > p.largestAckedSeq) {
      p.largestAckedSeq = last->seq;
      p.anyAcked = true;
    }
    p.rtt.update(now - last->sent, last->pn == largest ? reported : base::Duration(0));
    p.busy(now);
    for (sentPacket* sp : acked_) {
      sp->done = true;
      p.inFlight -= sp->size;
      p.onDelivered(sp->size, now);
      for (const streamChunk& c : sp->chunks) {
        auto it = streams_.find(c.id);
        if (it == streams_.end()) continue;
        if (it->second->onAcked(c)) removeLocked(c.id);
      }
    }
    p.ptoCount = 0;
    p.cc->onAcked(acked_, p.inFlight, p.rtt, now);
    if (!p.reliable) detectLost(p, now);
    p.compactSent([this](sentPacket* sp) { freeRecord(sp); });
  }
  acked_.clear();
  return {};
}

void Session::detectLost(path& p, base::TimePoint now) {
  p.lossTime = {};
  if (!p.anyAcked) return;
  const base::Duration delay = std::max(
      9 * std::max(p.rtt.latest, p.rtt.smoothed) / 8, base::Duration(1ms));
  lost_.clear();
  for (std::size_t i = 0; i < p.sent.size(); i++) {
    sentPacket* sp = p.sent[i];
    if (sp->done) continue;
    if (sp->seq > p.largestAckedSeq) break;
    if (p.largestAckedSeq - sp->seq >= 3 || sp->sent <= now - delay) {
      lost_.push_back(sp);
    } else {
      p.lossTime = base::MinTime(p.lossTime, sp->sent + delay);
    }
  }
  p.busy(now);
  for (sentPacket* sp : lost_) {
    sp->done = true;
    stats_.PacketsLost++;
    p.inFlight -= sp->size;
    requeueFrames(*sp);
  }
  if (!lost_.empty()) p.cc->onLost(lost_, now);
  lost_.clear();
}

void Session::requeueFrames(sentPacket& sp) {
  for (const streamChunk& c : sp.chunks) {
    auto it = streams_.find(c.id);
    if (it == streams_.end()) continue;
    it->second->onLost(c);
    reactivate(c.id);
  }
  requeueControl(sp);
}

void Session::requeueControl(sentPacket& sp) {
  for (wire::Frame& f : sp.control) {
    switch (f.Type) {
      case wire::kTypeOpen:
        if (streams_.count(f.StreamID) != 0) control_.push_back(std::move(f));
        break;
      case wire::kTypeWindow: {
        if (streams_.count(f.StreamID) == 0) break;
        auto it = windowUpd_.find(f.StreamID);
        if (it == windowUpd_.end()) {
          windowUpd_.set(f.StreamID, f.Offset);
        } else if (it->second < f.Offset) {
          it->second = f.Offset;
        }
        break;
      }
      default:
        control_.push_back(std::move(f));
        break;
    }
  }
  sp.control.clear();
  wake();
}

}  // namespace mirvak::session
