#include "session/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/rand.h"
#include "crypto/packet.h"
#include "session/path.h"

namespace mirvak::session {

using namespace std::chrono_literals;

Config withDefaults(const Config& in) {
  Config c = in;
  if (c.StreamWindow == 0) c.StreamWindow = kDefaultStreamWindow;
  if (c.SessionBuffer == 0) c.SessionBuffer = kDefaultSessionBuffer;
  if (c.RecvBuffer == 0) c.RecvBuffer = kDefaultRecvBuffer;
  if (c.MaxStreams == 0) c.MaxStreams = kDefaultMaxStreams;
  if (c.KeepAlive == base::Duration(0)) c.KeepAlive = 15s;
  if (c.IdleTimeout == base::Duration(0)) c.IdleTimeout = 60s;
  if (c.HandshakeTimeout == base::Duration(0)) c.HandshakeTimeout = 15s;
  if (c.ResumeTimeout == base::Duration(0)) c.ResumeTimeout = 300s;
  if (!c.Logf) c.Logf = [](std::string_view) {};
  return c;
}


Session::Session(std::shared_ptr<crypto::Keys> keys, bool isClient, std::uint64_t peerWindow,
                 const Config& cfg, base::TimePoint now)
    : sendBudget(withDefaults(cfg).SessionBuffer),
      keys_(std::move(keys)),
      isClient_(isClient),
      cfg_(withDefaults(cfg)),
      peerWindow_(peerWindow),
      nextID_(isClient ? 0 : 1),
      lastRecv_(now) {
  recvLimit = cfg_.RecvBuffer;
  detachedAt_ = now;
  link_ = std::make_shared<sessionLink>();
  link_->s = this;
  sendBudget.setOnFree([this] { wakeBudgetWaiters(); });
  plain_.reserve(64 * 1024);
}

std::unique_ptr<Session> Session::newSession(std::shared_ptr<crypto::Keys> keys, bool isClient,
                                             std::uint64_t peerWindow, const Config& cfg,
                                             base::TimePoint now) {
  return std::unique_ptr<Session>(new Session(std::move(keys), isClient, peerWindow, cfg, now));
}

Session::~Session() {
  link_->s = nullptr;
  for (auto& [id, st] : streams_) {
    st->sessionClosed(err_ ? err_ : kSessionClosed);
    // Notifications would go through the session, which is going: call the readiness
    // callbacks here, so that a reader or writer waiting on the stream sees the error.
    if (st->onReadable_) st->onReadable_();
    if (st->onWritable_) st->onWritable_();
  }
  for (auto& p : paths_) {
    for (std::size_t i = 0; i < p->sent.size(); i++) delete p->sent[i];
  }
  for (auto& [id, p] : draining_) {
    for (std::size_t i = 0; i < p->sent.size(); i++) delete p->sent[i];
  }
  for (sentPacket* sp : pool_) delete sp;
}

double Session::rand() { return cfg_.Rand ? cfg_.Rand() : base::RandomUnit(); }

base::Duration Session::jitter(base::Duration d) {
  const double f = 0.6 + 0.8 * rand();
  return base::Duration(static_cast<base::Duration::rep>(static_cast<double>(d.count()) * f));
}

void Session::wake() { wakePending_ = true; }

void Session::queueNotify(Stream& st) { notify_.push_back(st.shared_from_this()); }

void Session::flush() {
  if (flushing_) return;
  flushing_ = true;
  depth_++;  // operations called from callbacks must not flush recursively
  for (;;) {
    if (!notify_.empty()) {
      std::vector<std::shared_ptr<Stream>> list;
      list.swap(notify_);
      for (auto& st : list) {
        if (st->notifyR_) {
          st->notifyR_ = false;
          if (st->onReadable_) st->onReadable_();
        }
        if (st->notifyW_) {
          st->notifyW_ = false;
          if (st->onWritable_) st->onWritable_();
        }
      }
      list.clear();
      if (notify_.empty()) notify_.swap(list);  // keep the capacity
      continue;
    }
    if (!accepted_.empty()) {
      std::vector<std::shared_ptr<Stream>> list;
      list.swap(accepted_);
      for (auto& st : list) {
        if (cfg_.OnStream) cfg_.OnStream(st);
      }
      continue;
    }
    if (!removedEvents_.empty()) {
      auto list = std::move(removedEvents_);
      removedEvents_.clear();
      for (auto& ev : list) {
        base::LogTo(cfg_.Logf, "path {} down ({}): {}", ev.id, ev.label, ev.reason.Message());
        if (cfg_.OnPath) cfg_.OnPath(ev.label, false, ev.reason);
        if (hooks_.PathRemoved) hooks_.PathRemoved(ev.id, ev.reason);
      }
      continue;
    }
    if (!upEvents_.empty()) {
      auto list = std::move(upEvents_);
      upEvents_.clear();
      for (auto& [id, label] : list) {
        base::LogTo(cfg_.Logf, "path {} up: {}", id, label);
        if (cfg_.OnPath) cfg_.OnPath(label, true, base::Error{});
      }
      continue;
    }
    if (closedEvent_) {
      closedEvent_ = false;
      if (hooks_.Closed) hooks_.Closed();
      continue;
    }
    if (wakePending_ && !wakeHooked_ && !done_) {
      wakeHooked_ = true;
      if (hooks_.Wake) hooks_.Wake();
      continue;
    }
    break;
  }
  depth_--;
  flushing_ = false;
}

// ---- Application API ----

base::Result<std::shared_ptr<Stream>> Session::OpenStream(std::string_view dest) {
  Entry g(*this);
  if (done_ || closed_) return err_ ? err_ : kSessionClosed;
  if (dest.size() > kMaxDestLen) return kDestTooLong;
  const std::uint64_t id = nextID_;
  nextID_ += 2;
  auto st = std::make_shared<Stream>(link_, id, std::string(dest), cfg_.StreamWindow, peerWindow_);
  streams_.emplace(id, st);
  wire::Frame f;
  f.Type = wire::kTypeOpen;
  f.StreamID = id;
  f.Dest = std::string(dest);
  control_.push_back(std::move(f));
  wake();
  return st;
}

base::Error Session::Close(base::TimePoint now) {
  Entry g(*this);
  if (done_) return {};
  wire::Frame f;
  f.Type = wire::kTypeClose;
  f.Code = 0;
  f.Reason = "bye";
  for (auto& p : paths_) {
    if (!p->out.hasRoom(true)) continue;
    base::Bytes& buf = p->out.slot(static_cast<std::size_t>(p->maxPacket));
    buf.resize(crypto::kHeaderSize);
    wire::Append(buf, f);
    buf.resize(buf.size() + crypto::kTagSize);
    if (cfg_.DeferSeal) {
      p->out.commitUnsealed(sendPN_++);
    } else {
      p->keys->SealInPlace(buf, sendPN_++);
      p->out.commit();
    }
    stats_.PacketsSent++;
    stats_.BytesSent += buf.size();
  }
  (void)now;
  closeWithError(kSessionClosed);
  return {};
}

void Session::closeWithError(const base::Error& err) {
  Entry g(*this);
  if (done_) return;
  done_ = true;
  err_ = err;
  closed_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  active_.clear();
  control_.clear();
  windowUpd_.clear();
  std::vector<path*> ps;
  for (auto& p : paths_) ps.push_back(p.get());
  for (path* p : ps) removePathPtr(p, err, lastRecv_);
  for (auto& [id, st] : streams) {
    st->release();
    st->sessionClosed(err);
  }
  sendBudget.close();
  promises_.clear();  // nothing is promised any more; let the streams go
  closedEvent_ = true;
}

session::Stats Session::Stats(base::TimePoint now) {
  session::Stats out = stats_;
  out.Paths.clear();
  out.SmoothedRTT = base::Duration(0);
  out.Window = 0;
  out.PacingRate = 0;
  bool haveRTT = false;
  for (auto& p : paths_) {
    if (now - p->joined >= 12s) sick_[p->label] = 0;
    auto it = sick_.find(p->label);
    if (it != sick_.end() && it->second >= 2) continue;
    if (!haveRTT || p->rtt.smoothed < out.SmoothedRTT) out.SmoothedRTT = p->rtt.smoothed;
    haveRTT = true;
    const std::int64_t w = p->window();
    out.Window += w;
    out.PacingRate += p->cc->pacingRate();
    PathStats ps;
    ps.ID = p->id;
    ps.Label = p->label;
    ps.SmoothedRTT = p->rtt.smoothed;
    ps.InFlight = p->inFlight;
    ps.Window = w;
    ps.PacketsSent = p->packetsSent;
    ps.PTOs = p->ptos;
    out.Paths.push_back(std::move(ps));
  }
  return out;
}

int Session::NumStreams() const { return closed_ ? 0 : static_cast<int>(streams_.size()); }

bool Session::TakeNotListed() {
  const bool v = notListed_;
  notListed_ = false;
  return v;
}

void Session::probeAll() {
  Entry g(*this);
  for (auto& p : paths_) p->probes = std::max(p->probes, 1);
  wake();
}

std::optional<base::Duration> Session::pathSmoothedRTT(int pathID) const {
  const path* p = findAnyPath(pathID);
  if (p == nullptr || !p->rtt.hasSample) return std::nullopt;
  return p->rtt.smoothed;
}

void Session::setIdentity(base::ByteView id, base::ByteView secret) {
  id_.assign(id.begin(), id.end());
  secret_ = base::Wiped<base::Bytes>(base::Bytes(secret.begin(), secret.end()));
}

// ---- Streams ----

bool Session::registered(const Stream& st) const {
  if (closed_) return false;
  auto it = streams_.find(st.ID());
  return it != streams_.end() && it->second.get() == &st;
}

void Session::markActive(Stream& st) {
  if (registered(st) && !st.queued) {
    st.queued = true;
    active_.push_back(st.shared_from_this());
  }
  wake();
}

void Session::waitBudget(Stream& st, bool first) {
  if (first) {
    budgetWaiters_.push_front(st.shared_from_this());
  } else {
    budgetWaiters_.push_back(st.shared_from_this());
  }
}

// Wakes waiting writers in order while the free bytes not yet promised to woken writers can
// serve them, each counted for the most it may take. Waking every writer at every return of
// budget would make all but a few find it empty again and queue anew, per acknowledgement.
void Session::wakeBudgetWaiters() {
  const bool closed = sendBudget.closed();
  std::int64_t avail = sendBudget.free() - promised_;
  while (!budgetWaiters_.empty() && (closed || avail > 0)) {
    std::shared_ptr<Stream> st = std::move(budgetWaiters_.front());
    budgetWaiters_.pop_front();
    st->waitBudget_ = false;
    const bool writing = !closed && !st->err_ && !st->finQueued_ && registered(*st);
    const std::int64_t room = writing ? static_cast<std::int64_t>(st->writeRoom()) : 0;
    if (room > 0 && st->promised_ == 0) {
      st->promised_ = room;
      st->promiseRound_ = rounds_;
      promised_ += room;
      promises_.push_back({st, rounds_});
      avail -= room;
    }
    st->notifyWritable();
  }
}

namespace {
// Spare out-of-order entries kept for reuse: at most this many, holding at most this many
// bytes of buffer capacity in all (a window's worth of datagrams behind a loss). They are
// freed once no stream has needed one for kPendingSpareIdle (see onTimer).
constexpr std::size_t kPendingSpares = 8192;
constexpr std::size_t kPendingSpareBytes = 8 * 1024 * 1024;
}  // namespace

pendingNode Session::takePendingNode() {
  pendingSpareUsed_ = true;
  if (pendingSpares_.empty()) return {};
  pendingNode n = std::move(pendingSpares_.back());
  pendingSpares_.pop_back();
  pendingSpareBytes_ -= n.mapped().capacity();
  return n;
}

void Session::givePendingNode(pendingNode node) {
  const std::size_t cap = node.mapped().capacity();
  if (pendingSpares_.size() >= kPendingSpares || pendingSpareBytes_ + cap > kPendingSpareBytes) {
    return;
  }
  node.mapped().clear();
  pendingSpareBytes_ += cap;
  pendingSpares_.push_back(std::move(node));
}

void Session::trimPendingSpares(base::TimePoint now) {
  if (pendingSpareUsed_ || pendingSpareStamp_ == base::TimePoint{}) {
    pendingSpareUsed_ = false;
    pendingSpareStamp_ = now;
    return;
  }
  if (now - pendingSpareStamp_ <= kPendingSpareIdle) return;
  pendingSpares_.clear();
  pendingSpares_.shrink_to_fit();
  pendingSpareBytes_ = 0;
  pendingSpareStamp_ = {};
}

void Session::budgetSettled(Stream& st) {
  if (st.promised_ == 0) return;
  promised_ -= st.promised_;
  st.promised_ = 0;
  if (!budgetWaiters_.empty()) wakeBudgetWaiters();
}

void Session::expirePromises() {
  while (!promises_.empty() && promises_.front().round + 2 <= rounds_) {
    std::shared_ptr<Stream> st = std::move(promises_.front().st);
    const std::uint64_t round = promises_.front().round;
    promises_.pop_front();
    if (st->promised_ > 0 && st->promiseRound_ == round) {
      promised_ -= st->promised_;
      st->promised_ = 0;
    }
  }
  if (!budgetWaiters_.empty()) wakeBudgetWaiters();
}

void Session::queueWindow(std::uint64_t id, std::uint64_t off) {
  if (closed_) return;
  windowUpd_.set(id, off);
  wake();
}

void Session::resetStream(std::uint64_t id, std::uint64_t code) {
  if (closed_) return;
  wire::Frame f;
  f.Type = wire::kTypeReset;
  f.StreamID = id;
  f.Code = code;
  control_.push_back(std::move(f));
  removeLocked(id);
  wake();
}

void Session::removeLocked(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    it->second->release();
    budgetSettled(*it->second);
    if (peerOpened(id)) peerOpen_--;
    streams_.erase(it);
  }
  windowUpd_.erase(id);
}

bool Session::peerSeen(std::uint64_t id) const {
  const std::uint64_t k = id / 2;
  return peerSeen_.contains(k) || (peerSeen_.full() && k < peerSeen_.lowestKept());
}

bool Session::peerOpened(std::uint64_t id) const { return (id % 2 == 0) != isClient_; }

std::shared_ptr<Stream> Session::peerStream(std::uint64_t id, bool create) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second;
  // Only the server admits streams that the peer opens; a client ignores unknown numbers.
  if (!create || isClient_ || !peerOpened(id)) return nullptr;
  // A number seen before belongs to a stream that is finished and forgotten: a late or
  // repeated frame must not bring it back.
  if (peerSeen(id)) return nullptr;
  peerSeen_.add(id / 2);
  if (peerOpen_ >= cfg_.MaxStreams) {
    if (!controlRoom()) return nullptr;
    wire::Frame f;
    f.Type = wire::kTypeReset;
    f.StreamID = id;
    f.Code = 3;
    control_.push_back(std::move(f));
    return nullptr;
  }
  auto st = std::make_shared<Stream>(link_, id, std::string(), cfg_.StreamWindow, peerWindow_);
  st->opened = false;
  streams_.emplace(id, st);
  peerOpen_++;
  return st;
}

// ---- Paths ----

path* Session::findPath(int id) {
  for (auto& p : paths_) {
    if (p->id == id) return p.get();
  }
  return nullptr;
}

const path* Session::findAnyPath(int id) const {
  for (auto& p : paths_) {
    if (p->id == id) return p.get();
  }
  auto it = draining_.find(id);
  return it == draining_.end() ? nullptr : it->second.get();
}

int Session::addPath(std::string label, bool reliable, int maxPacketSize,
                     std::shared_ptr<crypto::Keys> keys, bool joined, base::TimePoint now) {
  Entry g(*this);
  if (done_ || !keys || maxPacketSize < 24 + 128) return -1;
  auto p = std::make_unique<path>(nextPathID_++, std::move(label), reliable, maxPacketSize,
                                  std::move(keys), now, jitter(1s));
  p->keepAlive = jitter(cfg_.KeepAlive);
  // A server's datagram path may lead to a forged address until the peer proves it
  // receives there; a stream connection has proven its address in its own handshake, and a
  // client dialled its paths itself.
  p->validated = isClient_ || reliable;
  if (paths_.size() > 3) {
    for (auto& q : paths_) q->probes = std::max(q->probes, 1);
  }
  path* victim = nullptr;
  if (paths_.size() >= kMaxPaths) {
    for (auto& q : paths_) {
      if (victim == nullptr || q->lastRecv < victim->lastRecv) victim = q.get();
    }
  }
  p->probes = 1;
  const int id = p->id;
  upEvents_.emplace_back(id, p->label);
  paths_.push_back(std::move(p));
  detachedAt_ = {};
  if (joined) stats_.Resumes++;
  if (victim != nullptr) removePathPtr(victim, kTooManyPaths, now);
  wake();
  return id;
}

void Session::removePath(int pathID, const base::Error& reason, base::TimePoint now) {
  Entry g(*this);
  path* p = findPath(pathID);
  if (p != nullptr) removePathPtr(p, reason, now);
}

void Session::removePathPtr(path* p, const base::Error& reason, base::TimePoint now) {
  if (p->removed) return;
  p->removed = true;
  for (std::size_t i = 0; i < p->sent.size(); i++) {
    sentPacket* sp = p->sent[i];
    if (!sp->done) {
      sp->done = true;
      if (!closed_) requeueFrames(*sp);
    }
    freeRecord(sp);
  }
  p->sent.clear();
  p->inFlight = 0;
  if (!closed_ && !base::Is(reason, kEndpointDropped)) {
    if (now - p->joined >= 12s) {
      sick_[p->label] = 0;
    } else {
      sick_[p->label]++;
    }
  }
  auto it = std::find_if(paths_.begin(), paths_.end(),
                         [p](const std::unique_ptr<path>& q) { return q.get() == p; });
  std::unique_ptr<path> owned = std::move(*it);
  paths_.erase(it);
  if (paths_.empty() && !done_) detachedAt_ = now;
  removedEvents_.push_back({p->id, p->label, reason});
  // The record stays until its queue has been drained (or the next round), so that the
  // driver can still write what is in it and callers holding the pointer stay valid.
  draining_[p->id] = std::move(owned);
  wake();
}

bool Session::popPacket(int pathID, base::Bytes& out) {
  Unsealed u;
  if (!popPacket(pathID, out, u)) return false;
  if (u.keys != nullptr) u.keys->SealInPlace(out, u.pn);
  return true;
}

bool Session::popPacket(int pathID, base::Bytes& out, Unsealed& seal) {
  Entry g(*this);
  bool unsealed = false;
  std::uint64_t pn = 0;
  path* p = findPath(pathID);
  if (p != nullptr) {
    if (!p->out.pop(out, unsealed, pn)) return false;
    const std::size_t n = p->out.size();
    if (n == kReadyQueue || (p->reliable && n == 1)) wake();
  } else {
    auto it = draining_.find(pathID);
    if (it == draining_.end()) return false;
    p = it->second.get();
    if (!p->out.pop(out, unsealed, pn)) return false;
  }
  seal.keys = unsealed ? p->keys.get() : nullptr;
  seal.pn = pn;
  return true;
}

std::shared_ptr<crypto::Keys> Session::pathKeys(int pathID) const {
  const path* p = findAnyPath(pathID);
  return p != nullptr ? p->keys : nullptr;
}

std::size_t Session::queued(int pathID) const {
  for (auto& p : paths_) {
    if (p->id == pathID) return p->out.size();
  }
  auto it = draining_.find(pathID);
  return it == draining_.end() ? 0 : it->second->out.size();
}

sentPacket* Session::newRecord() {
  if (pool_.empty()) return new sentPacket();
  sentPacket* sp = pool_.back();
  pool_.pop_back();
  return sp;
}

void Session::freeRecord(sentPacket* sp) {
  sp->reset();
  pool_.push_back(sp);
}

// ---- Receiving ----

void Session::onPacket(int pathID, base::MutableByteView packet, base::TimePoint now) {
  Entry g(*this);
  if (done_) return;
  path* p = findPath(pathID);
  if (p == nullptr) return;
  base::Result<crypto::Opened> opened = p->keys->Open(packet);
  received(*p, opened ? &*opened : nullptr, packet.size(), now);
}

void Session::onOpened(int pathID, const crypto::Opened* opened, std::size_t size,
                       base::TimePoint now) {
  Entry g(*this);
  if (done_) return;
  path* p = findPath(pathID);
  if (p == nullptr) return;
  received(*p, opened, size, now);
}

void Session::received(path& p, const crypto::Opened* opened, std::size_t size,
                       base::TimePoint now) {
  if (opened == nullptr) {
    // A stream connection cannot lose or corrupt packets, so a failure there means the
    // connection is broken; a datagram that fails is noise and is dropped.
    if (p.reliable) removePathPtr(&p, crypto::errPacketAuth, now);
    return;
  }
  if (!p.validated) p.recvBytes += static_cast<std::int64_t>(size);
  if (base::Error e = wire::Parse(opened->Plaintext, rxFrames_)) {
    closeWithError(e);
    return;
  }
  if (base::Error e = onFrames(p, opened->PN, size, rxFrames_, now)) closeWithError(e);
}

base::Error Session::onFrames(path& p, std::uint64_t pn, std::size_t size,
                              const std::vector<wire::Frame>& frames, base::TimePoint now) {
  if (closed_) return {};
  p.lastRecv = now;
  // A stream path delivers each packet once: a number below what the tracker keeps is
  // still new there (see recvTracker::isDuplicate).
  if (rx_.isDuplicate(pn, p.reliable)) return {};
  bool eliciting = false;
  for (const wire::Frame& f : frames) {
    if (f.Type != wire::kTypeAck) {
      eliciting = true;
      break;
    }
  }
  rx_.onPacket(pn, eliciting, now, p.reliable);
  lastRecv_ = now;
  stats_.PacketsRecv++;
  stats_.BytesRecv += size;
  base::Error closeErr;
  for (const wire::Frame& f : frames) {
    if (closed_) break;
    switch (f.Type) {
      case wire::kTypePing:
        break;
      case wire::kTypeOpen:
        onOpenFrame(f);
        break;
      case wire::kTypeStream:
        p.lastRecvData = now;
        onStreamFrame(f);
        break;
      case wire::kTypeWindow: {
        auto it = streams_.find(f.StreamID);
        if (it != streams_.end()) {
          Stream& st = *it->second;
          if (st.onWindow(f.Offset) && !st.queued) {
            st.queued = true;
            active_.push_back(it->second);
          }
        }
        break;
      }
      case wire::kTypeReset: {
        if (f.Code == 4) notListed_ = true;
        auto it = streams_.find(f.StreamID);
        if (it != streams_.end()) {
          std::shared_ptr<Stream> st = it->second;
          st->onReset(f.Code);
          removeLocked(f.StreamID);
        } else if (!isClient_ && peerOpened(f.StreamID)) {
          peerSeen_.add(f.StreamID / 2);
        }
        break;
      }
      case wire::kTypeClose:
        closeErr = base::Error::New("closed by peer: " + f.Reason);
        break;
      case wire::kTypeAck:
        if (base::Error e = onAck(now, f)) return e;
        break;
      default:
        break;
    }
  }
  wake();
  return closeErr;
}

void Session::onOpenFrame(const wire::Frame& f) {
  if (isClient_ || !peerOpened(f.StreamID)) return;
  auto it = streams_.find(f.StreamID);
  std::shared_ptr<Stream> st;
  if (it != streams_.end()) {
    st = it->second;
    if (st->opened) return;  // a repeated OPEN
  } else {
    st = peerStream(f.StreamID, true);
    if (!st) return;
  }
  st->opened = true;
  st->setDest(f.Dest);
  accepted_.push_back(st);
}

void Session::onStreamFrame(const wire::Frame& f) {
  std::shared_ptr<Stream> st = peerStream(f.StreamID, true);
  if (!st) return;
  base::Result<bool> r = st->onData(f.Offset, f.Data, f.FIN);
  if (!r) {
    base::LogTo(cfg_.Logf, "stream {}: {}", f.StreamID, r.error().Message());
    if (!controlRoom()) return;
    st->Reset(base::Is(r.error(), errRecvBufferFull) ? 3 : 2);
    return;
  }
  if (*r) removeLocked(f.StreamID);
}

bool Session::controlRoom() {
  if (control_.size() < kMaxControl) return true;
  closeWithError(kControlOverflow);
  return false;
}

}  // namespace mirvak::session
