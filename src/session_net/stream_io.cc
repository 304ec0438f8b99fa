#include "session_net/stream_io.h"

#include <atomic>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/conn.h"

namespace mirvak::session {

const base::Error& kIOCanceled = transport::kCanceled;

namespace {

std::atomic<std::uint64_t> wakes{0};

// Parks the calling coroutine on t until a readiness callback cancels the timer (or the
// coroutine itself is cancelled, which the caller tells by the cancellation state).
asio::awaitable<bool> park(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  wakes.fetch_add(1, std::memory_order_relaxed);
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace

std::uint64_t StreamIOWakes() { return wakes.load(std::memory_order_relaxed); }

StreamIO::StreamIO(asio::any_io_executor ex, std::shared_ptr<Stream> st)
    : st_(std::move(st)), w_(std::make_shared<Waiters>(ex)) {
  std::weak_ptr<Waiters> weak = w_;
  st_->SetReadableCallback([weak] {
    if (auto w = weak.lock()) w->read.cancel();
  });
  // The stream owns its callbacks, so it outlives every call of them. A writer is resumed
  // only once the room is worth it (Stream::WriteWorthResuming): resuming it for every
  // acknowledgement or packet sent would cost a wake-up per packet for a packet's worth.
  Stream* raw = st_.get();
  st_->SetWritableCallback([weak, raw] {
    if (!raw->WriteWorthResuming()) return;
    if (auto w = weak.lock()) w->write.cancel();
  });
}

StreamIO::~StreamIO() {
  st_->SetReadableCallback(nullptr);
  st_->SetWritableCallback(nullptr);
  w_->read.cancel();
  w_->write.cancel();
}

asio::awaitable<base::Result<std::size_t>> StreamIO::Read(base::MutableByteView buf) {
  std::shared_ptr<Stream> st = st_;
  std::shared_ptr<Waiters> w = w_;
  for (;;) {
    base::Result<std::size_t> r = st->Read(buf);
    if (!r || *r > 0 || buf.empty()) co_return r;
    // Awaited values go through variables: GCC 12 can miscompile a co_await inside a
    // condition.
    const bool woken = co_await park(w->read);
    if (!woken) co_return kIOCanceled;
  }
}

asio::awaitable<bool> StreamIO::WaitReadable() {
  std::shared_ptr<Stream> st = st_;
  std::shared_ptr<Waiters> w = w_;
  for (;;) {
    if (st->Readable()) co_return true;
    const bool woken = co_await park(w->read);
    if (!woken) co_return false;
  }
}

asio::awaitable<WriteResult> StreamIO::Write(base::ByteView data) {
  std::shared_ptr<Stream> st = st_;
  std::shared_ptr<Waiters> w = w_;
  WriteResult out;
  while (out.n < data.size()) {
    base::Result<std::size_t> r = st->Write(data.subspan(out.n));
    if (!r) {
      out.err = r.error();
      co_return out;
    }
    out.n += *r;
    if (out.n == data.size()) break;
    if (*r == 0) {
      const bool woken = co_await park(w->write);
      if (!woken) {
        out.err = kIOCanceled;
        co_return out;
      }
    }
  }
  co_return out;
}

base::Error StreamIO::Close() {
  (void)st_->Close();
  w_->read.cancel();
  w_->write.cancel();
  return {};
}

void StreamIO::Reset(std::uint64_t code) {
  st_->Reset(code);
  w_->read.cancel();
  w_->write.cancel();
}

}  // namespace mirvak::session
