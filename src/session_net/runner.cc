#include "session_net/runner.h"

#include <algorithm>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "session/path.h"

namespace mirvak::session {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

Runner::Runner(asio::any_io_executor ex, std::unique_ptr<Session> s)
    : ex_(ex), s_(std::move(s)), timer_(ex) {}

Runner::~Runner() = default;

std::shared_ptr<Runner> Runner::Start(asio::any_io_executor ex, std::unique_ptr<Session> s) {
  std::shared_ptr<Runner> r(new Runner(ex, std::move(s)));
  std::weak_ptr<Runner> weak = r;
  Hooks h;
  // Work appeared: run one round of the sender soon (posted, so never from inside a call
  // into the session).
  h.Wake = [weak] {
    auto self = weak.lock();
    if (!self || self->posted_) return;
    self->posted_ = true;
    asio::post(self->ex_, [self] {
      self->posted_ = false;
      self->service();
    });
  };
  h.PathRemoved = [weak](int id, const base::Error&) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->conns_.find(id);
    if (it == self->conns_.end()) return;
    it->second.removed = true;
    it->second.ready->cancel();  // the writer drains what is left, then closes
  };
  h.Closed = [weak] {
    if (auto self = weak.lock()) self->timer_.cancel();
  };
  r->s_->SetHooks(std::move(h));
  asio::co_spawn(ex, r->timerLoop(), asio::detached);
  return r;
}

void Runner::service() {
  if (s_->Done()) {
    kickWriters();
    return;
  }
  s_->onTimer(base::Now());
  kickWriters();
  // Re-arm only for an earlier wake-up: a timer that fires early finds nothing due and
  // arms again, which costs less than moving it after every acknowledgement.
  if (s_->nextWake() < armedAt_) timer_.cancel();
}

void Runner::kickWriters() {
  for (auto& [id, c] : conns_) {
    if (s_->queued(id) > 0 || c.removed) c.ready->cancel();
  }
}

int Runner::AddConn(std::shared_ptr<transport::Conn> c, std::shared_ptr<crypto::Keys> keys,
                    std::string label, bool joined) {
  const bool reliable = c->Kind() == transport::Kind::kStream;
  const int id = s_->addPath(std::move(label), reliable, static_cast<int>(c->MaxPacketSize()),
                             std::move(keys), joined, base::Now());
  if (id < 0) {
    (void)c->Close();
    return -1;
  }
  conn& e = conns_[id];
  e.c = c;
  e.ready = std::make_unique<asio::steady_timer>(ex_);
  asio::co_spawn(ex_, recvLoop(id, c), asio::detached);
  asio::co_spawn(ex_, writeLoop(id), asio::detached);
  service();
  return id;
}

void Runner::Close() {
  if (stopped_) return;
  stopped_ = true;
  (void)s_->Close(base::Now());
  kickWriters();
  timer_.cancel();
}

asio::awaitable<void> Runner::timerLoop() {
  auto self = shared_from_this();
  while (!s_->Done()) {
    const base::TimePoint wake = s_->nextWake();
    if (wake != base::TimePoint{}) {
      armedAt_ = wake;
      timer_.expires_at(std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(wake.time_since_epoch())));
    } else {
      armedAt_ = base::Now() + std::chrono::milliseconds(1);
      timer_.expires_after(std::chrono::milliseconds(1));
    }
    auto [ec] = co_await timer_.async_wait(kTuple);
    armedAt_ = base::TimePoint::max();
    if (s_->Done()) break;
    if (!ec || base::Now() >= s_->nextWake()) service();
  }
}

asio::awaitable<void> Runner::recvLoop(int id, std::shared_ptr<transport::Conn> c) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(std::max<std::size_t>(c->MaxPacketSize(), transport::kUDPReadSize));
  for (;;) {
    base::Result<std::size_t> n = co_await c->ReadPacket(buf);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.removed) co_return;
    if (!n) {
      // The end of a byte stream means the peer went away with the session.
      s_->removePath(id, base::Is(n.error(), transport::kEOF) ? kSessionClosed : n.error(),
                     base::Now());
      co_return;
    }
    s_->onPacket(id, base::MutableByteView(buf.data(), *n), base::Now());
  }
}

asio::awaitable<void> Runner::writeLoop(int id) {
  auto self = shared_from_this();
  // What the queue holds goes out in one batch (one sendmmsg on UDP).
  std::vector<base::Bytes> pkts(packetQueue::kCap);
  std::vector<base::ByteView> views(packetQueue::kCap);
  bool failed = false;
  for (;;) {
    auto it = conns_.find(id);
    if (it == conns_.end()) co_return;
    std::shared_ptr<transport::Conn> c = it->second.c;
    std::size_t n = 0;
    while (n < pkts.size() && s_->popPacket(id, pkts[n])) n++;
    if (n > 0) {
      if (failed) continue;  // after a write error the rest is dropped unwritten
      for (std::size_t i = 0; i < n; i++) views[i] = pkts[i];
      transport::BatchResult r =
          co_await c->WritePackets(std::span<const base::ByteView>(views.data(), n));
      if (r.err) {
        failed = true;
        s_->removePath(id, r.err, base::Now());
      }
      continue;
    }
    if (it->second.removed) {
      (void)c->Close();
      conns_.erase(id);
      co_return;
    }
    it->second.ready->expires_at(asio::steady_timer::time_point::max());
    co_await it->second.ready->async_wait(kTuple);
  }
}

}  // namespace mirvak::session
