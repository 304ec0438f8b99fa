#include "transport/reality/tls_conn.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cstring>

#include "transport/internal.h"

namespace mirvak::transport::reality {

namespace {
// Room for several records per read, so that a bulk stream costs few system calls.
constexpr std::size_t kReadBuffer = 4 * (16384 + 256 + 5);
}  // namespace

struct TLSConn::State {
  std::unique_ptr<NetConn> c;
  std::unique_ptr<Engine> e;
  base::Bytes rbuf = base::Bytes(kReadBuffer);
  std::size_t rlen = 0;  // bytes in rbuf not yet used by the engine
  base::Bytes app;       // application data not yet read
  std::size_t appPos = 0;
  base::Bytes pending;  // sealed bytes not yet handed to the socket, in sealing order
  base::Bytes sending;
  internal::AsyncMutex wmu;
  base::Error broken;  // a failed write or engine failure: every later operation fails
  bool closed = false;
  bool closeWrite = false;  // end the TCP direction once pending is out
  asio::any_io_executor ex;  // the loop, learnt by Handshake

  // Hands everything pending to the socket, in order, one writer at a time.
  static Task<base::Error> flush(std::shared_ptr<State> s) {
    if (auto err = co_await s->wmu.Lock()) co_return err;
    base::Error err;
    while (!err && !s->pending.empty() && !s->broken) {
      s->sending.swap(s->pending);
      s->pending.clear();
      const base::ByteView one[1] = {s->sending};
      WriteResult w = co_await s->c->WriteV(one);
      s->sending.clear();
      if (w.err) {
        s->broken = w.err;
        err = w.err;
      }
    }
    if (!err && s->broken) err = s->broken;
    if (!err && s->closeWrite && s->pending.empty()) {
      s->closeWrite = false;
      err = s->c->CloseWrite();
    }
    s->wmu.Unlock();
    co_return err;
  }

  // Feeds what is in rbuf to the engine; keeps the unused tail at the front.
  base::Error feed() {
    auto used = e->Input(std::span<std::uint8_t>(rbuf.data(), rlen), pending, app);
    if (!used) {
      broken = used.error();
      return broken;
    }
    if (*used > 0) {
      std::memmove(rbuf.data(), rbuf.data() + *used, rlen - *used);
      rlen -= *used;
    }
    return {};
  }

  // Reads once more from the connection and feeds the engine.
  Task<base::Error> readMore() {
    if (rlen == rbuf.size()) rbuf.resize(rbuf.size() * 2);  // a record longer than the buffer
    auto got = co_await c->Read(base::MutableByteView(rbuf.data() + rlen, rbuf.size() - rlen));
    if (!got) co_return got.error();
    if (*got == 0) co_return kEOF;
    rlen += *got;
    co_return feed();
  }
};

TLSConn::TLSConn(std::unique_ptr<NetConn> conn, std::unique_ptr<Engine> engine)
    : s_(std::make_shared<State>()) {
  s_->c = std::move(conn);
  s_->e = std::move(engine);
}

TLSConn::~TLSConn() {
  if (!s_->closed) (void)s_->c->Close();
}

base::Error TLSConn::Preload(base::ByteView bytes) {
  if (s_->rbuf.size() - s_->rlen < bytes.size()) s_->rbuf.resize(s_->rlen + bytes.size());
  std::memcpy(s_->rbuf.data() + s_->rlen, bytes.data(), bytes.size());
  s_->rlen += bytes.size();
  return s_->feed();
}

Task<base::Error> TLSConn::Handshake(base::Bytes first) {
  std::shared_ptr<State> s = s_;
  s->ex = co_await asio::this_coro::executor;
  s->pending.insert(s->pending.end(), first.begin(), first.end());
  for (;;) {
    base::Error failed = s->broken;
    if (auto err = co_await State::flush(s); err && !failed) co_return err;
    if (failed) co_return failed;  // the alert went out with the flush
    if (s->e->Connected()) co_return base::Error{};
    if (s->e->PeerClosed()) co_return kEOF;
    base::Error err = co_await s->readMore();
    if (err && !s->broken) co_return err;
  }
}

Task<base::Result<std::size_t>> TLSConn::Read(base::MutableByteView buf) {
  std::shared_ptr<State> s = s_;
  if (s->closed) co_return kClosed;
  for (;;) {
    if (s->appPos < s->app.size()) {
      const std::size_t n = std::min(buf.size(), s->app.size() - s->appPos);
      std::memcpy(buf.data(), s->app.data() + s->appPos, n);
      s->appPos += n;
      if (s->appPos == s->app.size()) {
        s->app.clear();
        s->appPos = 0;
      }
      co_return n;
    }
    if (s->broken) co_return s->broken;
    auto direct = s->e->ReadApp(buf, s->pending);
    if (!direct) s->broken = direct.error();
    if (direct && *direct > 0) co_return *direct;
    if (!s->pending.empty()) {
      if (auto ferr = co_await State::flush(s)) co_return ferr;
    }
    if (s->broken) co_return s->broken;
    if (s->e->PeerClosed()) co_return kEOF;
    base::Error err = co_await s->readMore();
    if (!s->pending.empty()) {
      // Answers of the engine (a key update): out before anything sealed later.
      if (auto ferr = co_await State::flush(s); ferr && !err) err = ferr;
    }
    if (err) co_return err;
  }
}

Task<WriteResult> TLSConn::WriteV(std::span<const base::ByteView> pieces) {
  std::shared_ptr<State> s = s_;
  if (s->closed) co_return WriteResult{0, kClosed};
  if (s->broken) co_return WriteResult{0, s->broken};
  std::size_t total = 0;
  for (const auto& p : pieces) {
    if (auto err = s->e->Write(p, s->pending)) co_return WriteResult{0, err};
    total += p.size();
  }
  if (auto err = co_await State::flush(s)) co_return WriteResult{0, err};
  co_return WriteResult{total, {}};
}

base::Error TLSConn::CloseWrite() {
  if (s_->closed) return kClosed;
  s_->e->CloseWrite(s_->pending);
  s_->closeWrite = true;
  // The close_notify goes out after whatever is being written now.
  if (s_->ex) {
    asio::co_spawn(
        s_->ex, [s = s_]() -> Task<void> { (void)co_await State::flush(s); }, asio::detached);
  }
  return {};
}

base::Error TLSConn::Close() {
  if (s_->closed) return kClosed;
  s_->closed = true;
  return s_->c->Close();
}

base::Error TLSConn::SetDeadline(base::TimePoint deadline) { return s_->c->SetDeadline(deadline); }
std::string TLSConn::RemoteAddr() const { return s_->c->RemoteAddr(); }
std::string TLSConn::LocalAddr() const { return s_->c->LocalAddr(); }

}  // namespace mirvak::transport::reality
