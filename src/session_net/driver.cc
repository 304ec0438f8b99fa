#include "session_net/driver.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "crypto/packet.h"
#include "session/path.h"
#include "session_net/keeper.h"

namespace mirvak::session {

namespace {

// Packets handed to the connection in one batch (one sendmmsg, or one gathered write): a
// whole queue, so that a pacing quantum goes out in one call.
constexpr std::size_t kWriteBatch = packetQueue::kCap;
// Read buffer of a stream connection: the largest packet its 2-byte framing can carry.
constexpr std::size_t kStreamReadSize = transport::kMaxFramedPacket + 1;
// How many removed paths' RTTs are remembered for the keepers.
constexpr std::size_t kGoneRTTs = 32;

// The smoothed RTT of a path that has an RTT sample, when the core can tell.
template <typename S>
std::optional<base::Duration> coreRTT(const S& s, int id) {
  if constexpr (requires { s.pathSmoothedRTT(id); }) {
    return s.pathSmoothedRTT(id);
  } else {
    return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<Driver> Driver::New(asio::any_io_executor ex, std::unique_ptr<Session> core) {
  std::shared_ptr<Driver> d(new Driver(std::move(ex), std::move(core)));
  d->wire();
  return d;
}

Driver::Driver(asio::any_io_executor ex, std::unique_ptr<Session> core)
    : ex_(std::move(ex)), core_(std::move(core)), timer_(ex_),
      done_(Context::Background(ex_)), detachedAt_(base::Now()), detachBell_(ex_),
      offload_(CryptoOffload() != Offload::kOff), offloadAll_(CryptoOffload() == Offload::kAll) {
  // Packets are queued unsealed and sealed here, on the loop or on the seal worker.
  if (offload_) core_->setDeferSeal(true);
}


Driver::~Driver() {
  // Hooks point at this object; the core may outlive nothing of ours, but be tidy.
  core_->SetHooks({});
}

void Driver::wire() {
  Hooks h;
  h.Wake = [this] { onWake(); };
  h.PathRemoved = [this](int id, const base::Error& reason) { onPathRemoved(id, reason); };
  h.Closed = [this] { onClosed(); };
  core_->SetHooks(std::move(h));
  if (core_->Done()) {
    done_.Cancel();
    return;
  }
  onWake();
}

void Driver::setClient(std::unique_ptr<clientState> c) { client_ = std::move(c); }

void Driver::onWake() {
  if (servicePosted_) return;
  servicePosted_ = true;
  std::weak_ptr<Driver> weak = weak_from_this();
  asio::post(ex_, [weak] {
    if (auto d = weak.lock()) d->service();
  });
}

void Driver::service() {
  servicePosted_ = false;
  io_.Services++;
  if (core_->Done()) {
    ringWriters();
    return;
  }
  core_->onTimer(base::Now());
  ringWriters();
  armTimer();
}

void Driver::armTimer() {
  if (core_->Done()) return;
  const base::TimePoint at = core_->nextWake();
  // A timer armed at or before the new deadline mostly stays: firing early costs one round
  // that finds nothing due and arms the timer again, while moving it at every round (most
  // rounds follow an acknowledgement and move the deadline a little later, or between an
  // owed acknowledgement's 25 ms and the next keep-alive) costs a re-arm per packet. It
  // moves later when it would fire more than kTimerSlack early and it was not moved later
  // within the last kTimerSlack: so a session that goes quiet (the last packet in flight
  // acknowledged, nothing due until the next keep-alive) is not woken for nothing, and a
  // busy one moves its timer later at most once per kTimerSlack.
  if (timerAt_ != base::TimePoint{} && timerAt_ <= at) {
    if (at - timerAt_ <= kTimerSlack) return;
    const base::TimePoint now = base::Now();
    if (now - movedLater_ < kTimerSlack) return;
    movedLater_ = now;
  }
  timerAt_ = at;
  io_.TimerArms++;
  timer_.expires_at(at);
  std::weak_ptr<Driver> weak = weak_from_this();
  timer_.async_wait([weak](const std::error_code& ec) {
    if (ec) return;
    if (auto d = weak.lock()) {
      d->timerAt_ = {};
      d->io_.TimerFires++;
      d->service();
    }
  });
}

void Driver::ringWriters() {
  for (auto& [id, p] : paths_) {
    if (p->writing && (p->removed || core_->queued(id) > 0)) p->bell->Ring();
  }
}

int Driver::AddPath(std::unique_ptr<transport::Conn> conn, std::shared_ptr<crypto::Keys> keys,
                    std::string label, bool joined, bool startRecv) {
  if (!conn) return -1;
  if (core_->Done() || !keys) {
    (void)conn->Close();
    return -1;
  }
  const base::TimePoint now = base::Now();
  const bool reliable = conn->Kind() == transport::Kind::kStream;
  const int id = core_->addPath(label, reliable, static_cast<int>(conn->MaxPacketSize()),
                                std::move(keys), joined, now);
  if (id < 0) {
    (void)conn->Close();
    return -1;
  }
  auto p = std::make_shared<pathIO>();
  p->id = id;
  p->label = std::move(label);
  p->conn = std::move(conn);
  p->gone = done_.WithoutCancel();
  p->bell = std::make_unique<Bell>(ex_);
  p->writing = true;
  p->reading = startRecv;
  paths_[id] = p;
  detachedAt_ = {};
  asio::co_spawn(ex_, writeLoop(p), asio::detached);
  if (startRecv) asio::co_spawn(ex_, recvLoop(p), asio::detached);
  if (joined && client_) kickJoins(*this);
  onWake();
  return id;
}

void Driver::Deliver(int pathID, base::MutableByteView packet) {
  core_->onPacket(pathID, packet, base::Now());
}

void Driver::DeliverOpened(int pathID, const crypto::Opened* opened, std::size_t size) {
  core_->onOpened(pathID, opened, size, base::Now());
}

void Driver::connFailed(int pathID, const base::Error& err) {
  if (core_->Done()) return;
  auto it = paths_.find(pathID);
  if (it == paths_.end()) return;
  if (!it->second->removed) {
    core_->removePath(pathID, err, base::Now());
    return;
  }
  (void)it->second->conn->Close();
}

void Driver::closeWithError(const base::Error& err) { core_->closeWithError(err); }

base::Error Driver::Close() {
  if (core_->Done()) return {};
  // The core queues the goodbye on every path and ends the session; the removal hooks then
  // let each write coroutine drain its queue (within kDrainTimeout) and close the connection.
  (void)core_->Close(base::Now());
  ringWriters();
  return {};
}

Context Driver::pathGone(int pathID) const {
  auto it = paths_.find(pathID);
  if (it == paths_.end() || it->second->removed) {
    Context c = done_.WithoutCancel();
    c.Cancel();
    return c;
  }
  return it->second->gone;
}

bool Driver::pathLive(int pathID) const {
  auto it = paths_.find(pathID);
  return it != paths_.end() && !it->second->removed;
}

std::optional<base::Duration> Driver::pathRTT(int pathID) const {
  auto it = goneRTT_.find(pathID);
  if (it != goneRTT_.end()) return it->second;
  return coreRTT(*core_, pathID);
}

void Driver::onPathRemoved(int id, const base::Error& reason) {
  (void)reason;  // the core logs it and reports it through OnPath
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  std::shared_ptr<pathIO> p = it->second;
  if (p->removed) return;
  p->removed = true;
  const base::TimePoint now = base::Now();
  p->srtt = coreRTT(*core_, id);
  if (goneRTT_.size() >= kGoneRTTs) goneRTT_.erase(goneRTT_.begin());
  goneRTT_[id] = p->srtt;
  // What is left in the queue (the goodbye, for one) gets a bounded time to go out.
  (void)p->conn->SetDeadline(now + kDrainTimeout);
  p->bell->Ring();
  if (core_->NumPaths() == 0 && !core_->Done()) {
    detachedAt_ = now;
    detachBell_.Ring();
  }
  p->gone.Cancel();
}

void Driver::onClosed() {
  timer_.cancel();
  timerAt_ = {};
  ringWriters();
  done_.Cancel();
}

void Driver::forget(const std::shared_ptr<pathIO>& p) {
  if (p->reading || p->writing) return;
  auto it = paths_.find(p->id);
  if (it != paths_.end() && it->second == p) paths_.erase(it);
}

asio::awaitable<void> Driver::writeLoop(std::shared_ptr<pathIO> p) {
  auto self = shared_from_this();
  for (auto& b : p->batches) {
    b = std::make_unique<sealBatch>(kWriteBatch);
    b->ex = ex_;
    b->bell = p->bell.get();
  }
  // Batches with the worker: `handed` of them from batches[head] on, oldest first, all older
  // than anything popped since. Packets leave in the order popped.
  std::size_t head = 0, handed = 0;
  // With the worker in use, a batch is one job; else the whole queue at once.
  const std::size_t take = offload_ ? kJobPackets : kWriteBatch;
  for (;;) {
    if (handed > 0 && (handed == kJobDepth || p->batches[head]->Done())) {
      co_await finishBatch(*p, *p->batches[head]);
      head = (head + 1) % kJobDepth;
      handed--;
      continue;
    }
    sealBatch& b = *p->batches[(head + handed) % kJobDepth];
    std::size_t n = 0, bytes = 0;
    bool unsealed = false;
    Session::Unsealed u;
    while (n < take && core_->popPacket(p->id, b.bufs[n], u)) {
      if (u.keys != nullptr) {
        if (!unsealed) b.keys = core_->pathKeys(p->id);
        unsealed = true;
        if (u.keys != b.keys.get()) u.keys->SealInPlace(b.bufs[n], u.pn);  // never expected
      }
      b.seal[n] = u.keys != nullptr && u.keys == b.keys.get();
      b.pns[n] = u.pn;
      bytes += b.bufs[n].size();
      n++;
    }
    b.n = n;
    if (n == 0) {
      if (handed == 0 && p->removed) break;
      // The worker finishing and the core queueing more both ring the bell; meanwhile the
      // loop runs the core.
      co_await p->bell->Wait();
      continue;
    }
    // After a failed write the rest of the queue is dropped: the core has already handed
    // its contents to the other paths.
    if (p->writeFailed) {
      b.n = 0;
      b.keys.reset();
      continue;
    }
    if (!unsealed || (!offloadAll_ && ((n < take && bytes < kJobBytes) || bytes < kOffloadBytes))) {
      // Only a full job goes to the worker: light traffic (a ping, a paced flow's quantum)
      // is sealed here without a hand-off. It leaves after what is handed over.
      while (handed > 0) {
        co_await finishBatch(*p, *p->batches[head]);
        head = (head + 1) % kJobDepth;
        handed--;
      }
      if (unsealed) b.SealAll(crypto::Lane::kLoop);
      co_await writeBatch(*p, b);
      continue;
    }
    io_.Offloaded++;
    CryptoWorker::Sealer().Submit(&b);
    handed++;
  }
  p->writing = false;
  (void)p->conn->Close();
  forget(p);
}

asio::awaitable<void> Driver::finishBatch(pathIO& p, sealBatch& b) {
  if (!b.SpinWhileRunning(kLoopSpin)) {
    while (!b.Done()) co_await p.bell->Wait();
  }
  co_await writeBatch(p, b);
}

asio::awaitable<void> Driver::writeBatch(pathIO& p, sealBatch& b) {
  const std::size_t n = b.n;
  b.n = 0;
  b.keys.reset();
  if (p.writeFailed) co_return;
  base::ByteView views[kWriteBatch];
  for (std::size_t i = 0; i < n; i++) {
    views[i] = b.bufs[i];
    io_.BytesWritten += b.bufs[i].size();
  }
  io_.Batches++;
  io_.PacketsWritten += n;
  transport::BatchResult r =
      co_await p.conn->WritePackets(std::span<const base::ByteView>(views, n));
  if (r.err) {
    p.writeFailed = true;
    if (!p.removed) core_->removePath(p.id, r.err, base::Now());
  }
}

asio::awaitable<void> Driver::recvLoop(std::shared_ptr<pathIO> p) {
  auto self = shared_from_this();
  const bool stream = p->conn->Kind() == transport::Kind::kStream;
  // Datagrams that arrived together (what the connection has buffered from one read) are
  // opened on the open worker when there are enough of them: two sets of buffers, so that
  // the next job is read while the worker opens the last; the core gets the packets in the
  // order they came.
  struct recvSet {
    std::vector<base::Bytes> bufs;
    openBatch job;  // after bufs: taken back from the worker before they go
  };
  const bool batches = offload_ && !stream;
  const std::size_t size = stream ? kStreamReadSize : transport::kUDPReadSize;
  std::unique_ptr<recvSet> sets[2];
  for (int i = 0; i < (batches ? 2 : 1); i++) {
    sets[i] = std::make_unique<recvSet>();
    sets[i]->bufs.assign(batches ? kJobPackets : 1, base::Bytes(size));
    sets[i]->job.ex = ex_;
  }
  if (batches) {
    p->recvBell = std::make_unique<Bell>(ex_);
    for (auto& s : sets) s->job.bell = p->recvBell.get();
  }
  recvSet* pending = nullptr;
  int cur = 0;
  for (;;) {
    if (pending != nullptr && p->conn->Buffered() == 0) {
      // The next read may wait: what the worker opened goes to the core first.
      co_await finishRecv(*p, pending->job);
      pending = nullptr;
      if (p->removed) break;
    }
    recvSet& s = *sets[cur];
    base::Result<std::size_t> r = co_await p->conn->ReadPacket(s.bufs[0]);
    if (p->removed) break;
    if (!r) {
      if (pending != nullptr) co_await finishRecv(*p, pending->job);
      if (p->removed) break;
      // The end of the byte stream means the peer is gone with the session.
      base::Error e = base::Is(r.error(), transport::kEOF) ? kSessionClosed : r.error();
      connFailed(p->id, e);
      break;
    }
    if (!batches) {
      core_->onPacket(p->id, base::MutableByteView(s.bufs[0].data(), *r), base::Now());
      continue;
    }
    openBatch& job = s.job;
    job.Add().packet = base::MutableByteView(s.bufs[0].data(), *r);
    job.bytes = *r;
    while (job.n < kJobPackets && p->conn->Buffered() > 0) {
      base::Bytes& b = s.bufs[job.n];
      base::Result<std::size_t> more = co_await p->conn->ReadPacket(b);
      if (!more) break;  // the next read tells
      job.Add().packet = base::MutableByteView(b.data(), *more);
      job.bytes += *more;
    }
    if (pending == nullptr && !offloadAll_ &&
        (job.n < kJobPackets || job.bytes < kOffloadBytes)) {
      // Only a full job goes to the worker (or one behind a job there, to keep the order).
      for (std::size_t i = 0; i < job.n; i++) {
        core_->onPacket(p->id, job.items[i].packet, base::Now());
      }
      job.Clear();
      if (p->removed) break;
      continue;
    }
    std::shared_ptr<crypto::Keys> keys = core_->pathKeys(p->id);
    if (!keys) break;  // the session forgot the path
    for (std::size_t i = 0; i < job.n; i++) job.items[i].keys = keys;
    CryptoWorker::Opener().Submit(&job);
    cur ^= 1;
    if (pending != nullptr) co_await finishRecv(*p, pending->job);
    pending = &s;
    if (p->removed) break;
  }
  p->reading = false;
  forget(p);
}

asio::awaitable<void> Driver::finishRecv(pathIO& p, openBatch& job) {
  if (!job.SpinWhileRunning(kLoopSpin)) {
    while (!job.Done()) co_await p.recvBell->Wait();
  }
  for (std::size_t i = 0; i < job.n; i++) {
    openBatch::item& it = job.items[i];
    core_->onOpened(p.id, it.ok ? &it.opened : nullptr, it.packet.size(), base::Now());
  }
  job.Clear();
}

}  // namespace mirvak::session
