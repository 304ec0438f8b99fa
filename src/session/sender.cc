// The sender: one round (prepare) decides what goes out, when and on which path; packets are
// assembled straight into the path's queue slot, sealed in place and accounted.

#include <algorithm>

#include "base/rand.h"
#include "crypto/packet.h"
#include "session/path.h"
#include "session/session.h"

namespace mirvak::session {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRoomStream = 97;  // a STREAM frame needs this much room
constexpr std::size_t kFrameSlack = 32;  // worst-case STREAM/WINDOW frame header
constexpr std::uint64_t kPadBelow = 16384;
constexpr int kPadMax = 1500;

// Send time of the oldest outstanding packet (zero when none).
bool fresher(const path& a, const path& b) {
  const base::TimePoint ta = a.oldestUnacked(), tb = b.oldestUnacked();
  if (ta != base::TimePoint{} && tb != base::TimePoint{}) return ta > tb;
  return tb != base::TimePoint{} && ta == base::TimePoint{};
}

}  // namespace

base::TimePoint Session::lastAcked() const {
  base::TimePoint t{};
  for (auto& p : paths_) t = std::max(t, p->lastAcked);
  return t;
}

void Session::onTimer(base::TimePoint now) {
  Entry g(*this);
  wakeHooked_ = false;
  rounds_++;
  if (!promises_.empty()) expirePromises();
  if (!pendingSpares_.empty()) trimPendingSpares(now);
  // Forget removed paths whose queues are drained; nothing holds them between calls.
  for (auto it = draining_.begin(); it != draining_.end();) {
    it = it->second->out.size() == 0 ? draining_.erase(it) : std::next(it);
  }
  for (int guard = 0; guard < 1000; guard++) {
    Round r;
    prepare(now, r);
    if (r.err) {
      closeWithError(r.err);
      wakeAt_ = now + 1h;
      break;
    }
    for (path* p : r.remove) removePathPtr(p, p->stalled ? kPathStalled : kPathSilent, now);
    wakeAt_ = r.wake;
    if (!r.progress && r.remove.empty()) break;
  }
  wakePending_ = false;
}

void Session::prepare(base::TimePoint now, Round& r) {
  if (closed_) {
    r.wake = now + 1h;
    return;
  }
  if (paths_.empty()) {
    // A client session waits for a path to join for at most ResumeTimeout.
    if (isClient_ && detachedAt_ != base::TimePoint{}) {
      if (now - detachedAt_ > cfg_.ResumeTimeout) {
        r.err = kResumeTimeout;
        return;
      }
      r.wake = std::min(now + 1h, detachedAt_ + cfg_.ResumeTimeout + 1ns);
      return;
    }
    r.wake = now + 1h;
    return;
  }
  if (now - lastRecv_ > cfg_.IdleTimeout) {
    r.err = kIdleTimeout;
    return;
  }
  const base::TimePoint newest = lastAcked();
  const bool several = paths_.size() > 1;
  for (auto& pp : paths_) {
    path& p = *pp;
    const base::TimePoint s = p.silentSince(newest);
    if (s != base::TimePoint{} && now - s > p.deadTimeout()) {
      r.remove.push_back(&p);
      continue;
    }
    const base::TimePoint d = p.stallDeadline();
    if (d != base::TimePoint{} && now > d) {
      p.stalled = true;
      r.remove.push_back(&p);
      continue;
    }
    if (p.reliable) {
      if (!p.queueing() || !hasWork()) {
        p.queueSince = {};
      } else if (p.queueSince == base::TimePoint{}) {
        p.queueSince = now;
      }
      hedge(p, now);
    } else {
      if (p.lossTime != base::TimePoint{} && now >= p.lossTime) {
        detectLost(p, now);
        p.compactSent([this](sentPacket* sp) { freeRecord(sp); });
      }
      // No time-out while the queue is full (or the path may not send yet): its probes could
      // not go out, and the path's outstanding data would be handed back again and again. The
      // writer's wake-up, once it has drained the queue, brings the next round (a packet
      // that arrives, on a path not yet valid).
      const base::TimePoint t = p.ptoDeadline(several);
      if (t != base::TimePoint{} && now >= t && !p.blocked()) onPTO(p, now);
    }
  }
  if (!r.remove.empty()) return;
  for (auto& p : paths_) {
    p->alone = true;
    for (auto& q : paths_) {
      if (q != p && q->ptoCount == 0) p->alone = false;
    }
  }
  const std::size_t limit = 10 * paths_.size();
  std::size_t k = 0;
  while (k < limit) {
    auto [p, data] = choosePath(now);
    if (p == nullptr && rx_.pending && now >= rx_.deadline) {
      p = ackPath();
      path* b = ackBackup(p, now);
      if (b != nullptr) {
        if (buildPacket(*b, now, false)) r.progress = true;
        rx_.pending = true;
      }
      data = false;
    }
    if (p == nullptr) break;
    if (!buildPacket(*p, now, data)) break;
    r.progress = true;
    k++;
  }
  if (probeStale(now)) r.progress = true;
  if (k < limit) {
    for (auto& p : paths_) {
      if (p->hasRoom() && p->released(now)) p->cc->onAppLimited(p->inFlight);
    }
  }
  r.wake = nextWake(now);
}

std::pair<path*, bool> Session::choosePath(base::TimePoint now) {
  // A probe waits for its path's pacing release (nextWake wakes the sender for it).
  for (auto& p : paths_) {
    if (p->probes > 0 && !p->blocked() && p->released(now)) return {p.get(), true};
  }
  for (auto& p : paths_) {
    if (p->keepAliveAt() <= now && !p->blocked()) return {p.get(), true};
  }
  if (!hasWork()) return {nullptr, false};
  if (hasControl()) {
    if (path* a = ackPath()) return {a, true};
  }
  path* best = nullptr;
  path* healthy = nullptr;
  for (auto& pp : paths_) {
    path* p = pp.get();
    if (p->ready(now) && (best == nullptr || better(*p, *best, now))) best = p;
    if (p->ptoCount == 0 && (healthy == nullptr || better(*p, *healthy, now))) healthy = p;
  }
  if (best != nullptr && healthy != nullptr && best != healthy && best->ptoCount == 0) {
    const std::int64_t m = std::max(best->maxPlain, healthy->maxPlain);
    const base::Duration dh = healthy->deliveryTime(m, now);
    const base::Duration db = best->deliveryTime(m, now);
    // Wait for the healthy path, unless it is saturated and the ready one is not far
    // behind (twice its estimate: a path of seconds of RTT is never worth it).
    if (dh < db && !(pacedAndBusy(*healthy, now) && db < 2 * dh)) return {nullptr, false};
  }
  return {best, best != nullptr};
}

// A datagram path that only its pacing holds back (its queue is not near full, it owes no
// probe, its window has room, its next send lies ahead) while it carries a load (in flight
// at least half its window) is saturated: waiting for it would leave another ready path
// idle under a bulk transfer. Light traffic never keeps half a window in flight, so it still
// waits for the faster path.
bool Session::pacedAndBusy(const path& p, base::TimePoint now) const {
  return !p.reliable && p.out.size() <= kReadyQueue && p.probes == 0 && p.hasRoom() &&
         !p.released(now) && p.inFlight >= p.window() / 2;
}

bool Session::better(path& a, path& b, base::TimePoint now) {
  if ((a.ptoCount > 0) != (b.ptoCount > 0)) return a.ptoCount == 0;
  if (a.ptoCount > 0 && b.ptoCount > 0 && (fresher(a, b) || fresher(b, a))) return fresher(a, b);
  const std::int64_t m = std::max(a.maxPlain, b.maxPlain);
  return a.deliveryTime(m, now) < b.deliveryTime(m, now);
}

path* Session::ackPath() {
  path* best = nullptr;
  for (auto& p : paths_) {
    if (p->blocked()) continue;
    if (best == nullptr || p->lastRecv > best->lastRecv) best = p.get();
  }
  return best;
}

path* Session::ackBackup(path* a, base::TimePoint now) {
  if (a == nullptr || paths_.size() < 2) return nullptr;
  const sentPacket* o = a->oldest();
  if (o == nullptr) return nullptr;
  if (now - o->sent < std::max(2 * a->rtt.smoothed, base::Duration(300ms))) return nullptr;
  if (a->lastAcked > o->sent) return nullptr;
  path* best = nullptr;
  for (auto& p : paths_) {
    if (p.get() == a || p->blocked()) continue;
    if (best == nullptr || p->lastAcked > best->lastAcked) best = p.get();
  }
  return best;
}

bool Session::probeOnly(path& p) {
  for (auto& q : paths_) {
    if (q.get() == &p) continue;
    if (q->ptoCount == 0 || fresher(*q, p)) return true;
  }
  return false;
}

bool Session::buildPacket(path& p, base::TimePoint now, bool data) {
  if (!p.out.hasRoom()) return false;
  base::Bytes& buf = p.out.slot(static_cast<std::size_t>(p.maxPacket));
  buf.resize(crypto::kHeaderSize);
  const std::size_t maxPlain = p.sendRoom();
  auto room = [&]() -> std::size_t {
    const std::size_t used = buf.size() - crypto::kHeaderSize;
    return used >= maxPlain ? 0 : maxPlain - used;
  };
  sentPacket* sp = newRecord();
  sp->pn = sendPN_;
  sp->p = &p;
  sp->sent = now;
  bool pad = false;
  bool any = false;
  if (rx_.pending) {
    rx_.ackFrame(now, ackFrame_);
    wire::Append(buf, ackFrame_);
    any = true;
  }
  if (data && p.probes > 0 && probeOnly(p)) {
    scratchFrame_ = wire::Frame{};
    scratchFrame_.Type = wire::kTypePing;
    wire::Append(buf, scratchFrame_);
    p.probes--;
    sp->ackEliciting = true;
    p.lastEliciting = now;
    any = true;
  } else if (data) {
    while (!control_.empty() &&
           room() > control_.front().Dest.size() + control_.front().Reason.size() + 64) {
      wire::Frame& f = control_.front();
      wire::Append(buf, f);
      if (f.Type == wire::kTypeOpen) pad = true;
      sp->control.push_back(std::move(f));
      control_.pop_front();
    }
    while (!windowUpd_.empty() && room() >= kFrameSlack) {
      auto it = windowUpd_.begin();
      wire::Frame f;
      f.Type = wire::kTypeWindow;
      f.StreamID = it->first;
      f.Offset = it->second;
      wire::Append(buf, f);
      sp->control.push_back(std::move(f));
      windowUpd_.erase(it);
    }
    while (!active_.empty() && room() >= kRoomStream) {
      std::shared_ptr<Stream> st = std::move(active_.front());
      active_.pop_front();
      if (!registered(*st)) {
        st->queued = false;
        continue;
      }
      std::optional<Stream::Piece> piece = st->nextChunk(room() - kFrameSlack);
      if (!piece) {
        st->queued = false;
        continue;
      }
      scratchFrame_.Type = wire::kTypeStream;
      scratchFrame_.StreamID = piece->c.id;
      scratchFrame_.Offset = piece->c.off;
      scratchFrame_.FIN = piece->c.fin;
      scratchFrame_.Data = piece->data;
      wire::Append(buf, scratchFrame_);
      scratchFrame_.Data = {};
      sp->chunks.push_back(piece->c);
      if (piece->c.off < kPadBelow) pad = true;
      if (st->hasData()) {
        active_.push_back(std::move(st));
      } else {
        st->queued = false;
      }
    }
    if (p.probes > 0) p.probes--;
    if (sp->chunks.empty() && sp->control.empty()) {
      scratchFrame_ = wire::Frame{};
      scratchFrame_.Type = wire::kTypePing;
      wire::Append(buf, scratchFrame_);
    }
    sp->ackEliciting = true;
    p.lastEliciting = now;
    any = true;
  }
  if (!any) {
    freeRecord(sp);
    return false;
  }
  if (pad && !cfg_.NoPadding) {
    const std::size_t n = std::min<std::size_t>(
        static_cast<std::size_t>(std::min<double>(rand() * (kPadMax + 1), kPadMax)), room());
    if (n > 0) buf.resize(buf.size() + n, 0);
  }
  seal(p, sp, now);
  return true;
}

// Where the skips fall must not be predictable to the peer, which sees the padding lengths
// that the general-purpose generator gives: they come from the secure source (or from
// Config::Rand, which the simulator sets to make runs repeatable).
double Session::skipRand() {
  if (cfg_.Rand) return cfg_.Rand();
  std::uint32_t v = 0;
  base::SecureRandom(base::MutableByteView(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return static_cast<double>(v) / 4294967296.0;
}

bool Session::skipNext(const path& p) {
  if (isClient_) return false;
  if (!p.validated) return skipRand() < 0.5;
  if (nextSkip_ == 0) nextSkip_ = sendPN_ + 128 + static_cast<std::uint64_t>(skipRand() * 256);
  return sendPN_ >= nextSkip_;
}

void Session::seal(path& p, sentPacket* sp, base::TimePoint now) {
  base::Bytes& buf = p.out.current();
  buf.resize(buf.size() + crypto::kTagSize);
  if (skipNext(p)) {
    // This number is never sent: an acknowledgement of it proves the peer acknowledges
    // what it has not received. Nothing is recorded for it, so it is never counted lost.
    skipped_[(skippedHead_ + skippedN_) % kSkipsKept] = sendPN_;
    if (skippedN_ < kSkipsKept) {
      skippedN_++;
    } else {
      skippedHead_ = (skippedHead_ + 1) % kSkipsKept;
    }
    sendPN_++;
    nextSkip_ = sendPN_ + 128 + static_cast<std::uint64_t>(skipRand() * 256);
  }
  if (cfg_.DeferSeal) {
    p.out.commitUnsealed(sendPN_);
  } else {
    p.keys->SealInPlace(buf, sendPN_);
    p.out.commit();
  }
  sp->pn = sendPN_++;
  p.lastSend = now;
  p.keepAlive = jitter(cfg_.KeepAlive);
  sp->size = static_cast<int>(buf.size());
  if (!sp->chunks.empty()) p.lastData = now;
  stats_.PacketsSent++;
  stats_.BytesSent += buf.size();
  if (!p.validated) p.sentBytes += static_cast<std::int64_t>(buf.size());
  p.packetsSent++;
  p.cc->onSent(*sp, p.inFlight, now);
  if (!sp->ackEliciting) {
    freeRecord(sp);
    return;
  }
  sp->seq = p.seq++;
  p.busy(now);
  p.inFlight += sp->size;
  p.sent.push_back(sp);
  // No quanta while the controller has no rate estimate (startup): there the spacing of
  // single packets is what its bandwidth and policer measurements see.
  if (!p.reliable) p.pace(sp->size, p.cc->pacingRate(), now, p.cc->deliveryRate() > 0);
}

void Session::reactivate(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (!it->second->queued) {
    it->second->queued = true;
    active_.push_back(it->second);
  }
}

void Session::onPTO(path& p, base::TimePoint now) {
  p.ptoCount++;
  p.ptos++;
  p.lastPTO = now;
  p.probes = 2;
  const base::TimePoint limit = p.progress() + (p.rttBase() + base::Duration(25ms)) / 4;
  bool takeOver = false;
  for (auto& q : paths_) {
    if (q.get() == &p || q->ptoCount != 0) continue;
    if (q->oldest() == nullptr || q->progress() > limit) takeOver = true;
  }
  for (std::size_t i = 0; i < p.sent.size(); i++) {
    sentPacket* sp = p.sent[i];
    if (sp->done || !sp->ackEliciting) continue;
    for (const streamChunk& c : sp->chunks) {
      auto it = streams_.find(c.id);
      if (it == streams_.end()) continue;
      it->second->onLost(c);
      reactivate(c.id);
    }
    requeueControl(*sp);
    if (!takeOver) break;
  }
}

base::Duration Session::hedgeDelay(path& p, bool& ok) {
  ok = false;
  base::Duration best{0};
  for (auto& q : paths_) {
    if (q.get() == &p || q->ptoCount != 0) continue;
    if (!ok || q->rtt.smoothed < best) best = q->rtt.smoothed;
    ok = true;
  }
  if (!ok) return {};
  return std::max(2 * std::max(p.rtt.min, best) + base::Duration(100ms), base::Duration(500ms));
}

void Session::hedge(path& p, base::TimePoint now) {
  bool ok = false;
  const base::Duration h = hedgeDelay(p, ok);
  if (!ok) return;
  for (std::size_t i = 0; i < p.sent.size(); i++) {
    sentPacket* sp = p.sent[i];
    if (sp->done || sp->hedged) continue;
    if (now - sp->sent < h) break;
    sp->hedged = true;
    for (const streamChunk& c : sp->chunks) {
      auto it = streams_.find(c.id);
      if (it == streams_.end()) continue;
      it->second->onLost(c);
      reactivate(c.id);
    }
    requeueControl(*sp);
  }
}

base::TimePoint Session::hedgeAt(path& p) {
  bool ok = false;
  const base::Duration h = hedgeDelay(p, ok);
  if (!ok) return {};
  for (std::size_t i = 0; i < p.sent.size(); i++) {
    const sentPacket* sp = p.sent[i];
    if (!sp->done && !sp->hedged) return sp->sent + h;
  }
  return {};
}

bool Session::probeStale(base::TimePoint now) {
  if (paths_.size() < 2) return false;
  bool any = false;
  for (auto& p : paths_) {
    if (!p->probeDue(now)) continue;
    p->lastProbe = now;
    p->probeGap = jitter(1s);
    if (p->ready(now) && buildCopy(*p, now)) any = true;
  }
  return any;
}

bool Session::buildCopy(path& p, base::TimePoint now) {
  if (!p.out.hasRoom()) return false;
  base::Bytes& buf = p.out.slot(static_cast<std::size_t>(p.maxPacket));
  buf.resize(crypto::kHeaderSize);
  const std::size_t maxPlain = p.sendRoom();
  auto room = [&]() -> std::size_t {
    const std::size_t used = buf.size() - crypto::kHeaderSize;
    return used >= maxPlain ? 0 : maxPlain - used;
  };
  sentPacket* sp = newRecord();
  sp->p = &p;
  sp->sent = now;
  sp->ackEliciting = true;
  bool full = false;
  for (auto& q : paths_) {
    if (q.get() == &p || full) continue;
    for (std::size_t i = 0; i < q->sent.size() && !full; i++) {
      const sentPacket* rec = q->sent[i];
      if (rec->done) continue;
      for (const streamChunk& c : rec->chunks) {
        if (room() < kFrameSlack + 64) {
          full = true;
          break;
        }
        auto it = streams_.find(c.id);
        if (it == streams_.end()) continue;
        std::optional<Stream::Piece> piece = it->second->copyChunk(c, room() - kFrameSlack);
        if (!piece) continue;
        scratchFrame_.Type = wire::kTypeStream;
        scratchFrame_.StreamID = piece->c.id;
        scratchFrame_.Offset = piece->c.off;
        scratchFrame_.FIN = piece->c.fin;
        scratchFrame_.Data = piece->data;
        wire::Append(buf, scratchFrame_);
        scratchFrame_.Data = {};
        sp->chunks.push_back(piece->c);
      }
    }
  }
  if (sp->chunks.empty()) {
    freeRecord(sp);
    return false;
  }
  p.lastEliciting = now;
  seal(p, sp, now);
  return true;
}

// The idle, silence and stall limits are passed only once `now` is beyond them, so their
// wake-ups are 1 ns after the limit: a round at the limit itself would change nothing and
// ask to be woken at the same instant again.
base::TimePoint Session::nextWake(base::TimePoint now) {
  base::TimePoint w = lastRecv_ + cfg_.IdleTimeout + 1ns;
  // An owed acknowledgement needs a path with room in its queue; while every queue is
  // full, the write side's wake-up (popPacket) brings the next round instead.
  if (rx_.pending && ackPath() != nullptr) w = base::MinTime(w, rx_.deadline);
  const bool work = hasWork();
  bool anyInFlight = false;
  if (paths_.size() >= 2) {
    for (auto& p : paths_) anyInFlight = anyInFlight || p->inFlight > 0;
  }
  const base::TimePoint newest = lastAcked();
  const bool several = paths_.size() > 1;
  for (auto& pp : paths_) {
    path& p = *pp;
    if (!p.blocked()) w = base::MinTime(w, p.keepAliveAt());  // else as for the ACK above
    const base::TimePoint s = p.silentSince(newest);
    if (s != base::TimePoint{}) w = base::MinTime(w, s + p.deadTimeout() + 1ns);
    const base::TimePoint d = p.stallDeadline();
    if (d != base::TimePoint{}) w = base::MinTime(w, d + 1ns);
    if (anyInFlight && p.ptoCount == 0) w = base::MinTime(w, p.probeAt());
    if (p.reliable) {
      w = base::MinTime(w, hedgeAt(p));
    } else {
      w = base::MinTime(w, p.lossTime);
      if (!p.blocked()) w = base::MinTime(w, p.ptoDeadline(several));
      // The next pacing release, when data or a probe waits for it.
      if (((work && p.hasRoom()) || (p.probes > 0 && !p.blocked())) && !p.released(now)) {
        w = base::MinTime(w, p.nextSend);
      }
    }
  }
  return w < now ? now : w;
}

}  // namespace mirvak::session
