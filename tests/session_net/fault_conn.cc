#include "session_net/fault_conn.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <utility>

#include "session_net/context.h"

namespace mirvak::session::testing {

// Packets read ahead for a connection with latency, each with the time it is due.
struct FaultConn::Delayed {
  explicit Delayed(const asio::any_io_executor& ex) : bell(ex) {
    bell.expires_at(asio::steady_timer::time_point::max());
  }
  std::deque<std::pair<base::TimePoint, base::Bytes>> q;
  bool ended = false;
  base::Error err;          // the read error that ended the reader
  asio::steady_timer bell;  // cancelled when a packet or the end arrives
};

namespace {

// Reads the inner connection as fast as packets come and queues them with their due time.
asio::awaitable<void> readAhead(std::shared_ptr<transport::Conn> inner, std::shared_ptr<Faults> f,
                                std::shared_ptr<FaultConn::Delayed> d);

}  // namespace

FaultConn::FaultConn(std::unique_ptr<transport::Conn> inner, std::shared_ptr<Faults> f)
    : inner_(std::move(inner)), f_(std::move(f)) {}

FaultConn::~FaultConn() {
  if (*closedAt == base::TimePoint{}) *closedAt = base::Now();
}

base::Error FaultConn::Close() {
  if (*closedAt == base::TimePoint{}) *closedAt = base::Now();
  return inner_->Close();
}

transport::Task<base::Result<std::size_t>> FaultConn::ReadPacket(base::MutableByteView buf) {
  if (f_->latency > base::Duration(0) || delayed_) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (!delayed_) {
      delayed_ = std::make_shared<Delayed>(ex);
      asio::co_spawn(ex, readAhead(inner_, f_, delayed_), asio::detached);
    }
    std::shared_ptr<Delayed> d = delayed_;
    for (;;) {
      if (!d->q.empty()) {
        const base::TimePoint due = d->q.front().first;
        if (due > base::Now()) {
          const bool slept = co_await SleepUntil(due);
          if (!slept) co_return transport::kCanceled;
          continue;
        }
        base::Bytes p = std::move(d->q.front().second);
        d->q.pop_front();
        const std::size_t n = std::min(buf.size(), p.size());
        std::copy_n(p.begin(), n, buf.begin());
        f_->read++;
        co_return n;
      }
      if (d->ended) co_return d->err;
      co_await d->bell.async_wait(kAsTuple);
      const bool cancelled = co_await Cancelled();
      if (cancelled) co_return transport::kCanceled;
    }
  }
  for (;;) {
    base::Result<std::size_t> r = co_await inner_->ReadPacket(buf);
    if (!r) co_return r;
    if (f_->dropReads) continue;
    if (f_->dropFirstReads > 0) {
      f_->dropFirstReads--;
      continue;
    }
    if (f_->readDelay > base::Duration(0)) {
      const bool slept = co_await SleepFor(f_->readDelay);
      if (!slept) co_return transport::kCanceled;
    }
    f_->read++;
    co_return r;
  }
}

namespace {

asio::awaitable<void> readAhead(std::shared_ptr<transport::Conn> inner, std::shared_ptr<Faults> f,
                                std::shared_ptr<FaultConn::Delayed> d) {
  // Large enough for the largest framed packet of a stream connection.
  base::Bytes buf(transport::kMaxFramedPacket + 1);
  for (;;) {
    base::Result<std::size_t> r = co_await inner->ReadPacket(buf);
    if (!r) {
      d->ended = true;
      d->err = r.error();
      d->bell.cancel();
      co_return;
    }
    if (f->dropReads) continue;
    if (f->dropFirstReads > 0) {
      f->dropFirstReads--;
      continue;
    }
    d->q.emplace_back(base::Now() + f->latency,
                      base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)));
    d->bell.cancel();
  }
}

}  // namespace

transport::Task<base::Error> FaultConn::WritePacket(base::ByteView packet) {
  if (f_->failWrites) co_return kInjectedWrite;
  if (f_->dropWrites) co_return base::Error{};
  f_->written++;
  co_return co_await inner_->WritePacket(packet);
}

transport::Task<transport::BatchResult> FaultConn::WritePackets(
    std::span<const base::ByteView> packets) {
  if (f_->failWrites) co_return transport::BatchResult{0, kInjectedWrite};
  if (f_->dropWrites) co_return transport::BatchResult{packets.size(), {}};
  f_->written += packets.size();
  co_return co_await inner_->WritePackets(packets);
}

transport::Task<base::Result<std::unique_ptr<transport::Conn>>> FaultDialer::Dial(
    base::TimePoint deadline) const {
  auto list = this->dials;
  DialRecord rec;
  rec.at = base::Now();
  if (failDials) {
    rec.err = kInjectedDial;
    list->push_back(rec);
    co_return kInjectedDial;
  }
  const std::size_t idx = list->size();
  list->push_back(rec);
  base::Result<std::unique_ptr<transport::Conn>> c = co_await inner_->Dial(deadline);
  if (!c) {
    (*list)[idx].err = c.error();
    co_return c.error();
  }
  auto f = next ? next : std::make_shared<Faults>();
  auto fc = std::make_unique<FaultConn>(std::move(*c), f);
  (*list)[idx].faults = f;
  (*list)[idx].closedAt = fc->closedAt;
  co_return std::unique_ptr<transport::Conn>(std::move(fc));
}

}  // namespace mirvak::session::testing
