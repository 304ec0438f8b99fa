#include "telemetry/session_stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <condition_variable>

#include "session/stream.h"
#include "session_net/driver.h"
#include "session_net/stream_io.h"

namespace mirvak::telemetry {

namespace {
const base::Error kLoopGone = base::Error::New("telemetry: session loop gone");
}  // namespace

// One call waiting for the loop. The loop works on the op's own buffer, so a call that gave
// up (Close) leaves nothing behind that the loop could still touch.
struct SessionStream::Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::size_t n = 0;
  base::Error err;
  base::Bytes buf;
  std::shared_ptr<session::StreamIO> made;  // Make's result

  void Finish(std::size_t count, base::Error e) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    n = count;
    err = std::move(e);
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

namespace {

// Fails the op if the work is dropped unrun (a loop destroyed with the work queued).
struct Guard {
  std::shared_ptr<SessionStream::Op> op;
  explicit Guard(std::shared_ptr<SessionStream::Op> o) : op(std::move(o)) {}
  Guard(Guard&&) = default;
  ~Guard() {
    if (op) op->Finish(0, kLoopGone);
  }
};

asio::awaitable<void> readOnLoop(std::shared_ptr<session::StreamIO> io, Guard g) {
  base::Result<std::size_t> r = co_await io->Read(g.op->buf);
  if (r) {
    g.op->Finish(*r, {});
  } else {
    g.op->Finish(0, r.error());
  }
}

asio::awaitable<void> writeOnLoop(std::shared_ptr<session::StreamIO> io, Guard g) {
  session::WriteResult w = co_await io->Write(g.op->buf);
  g.op->Finish(w.n, w.err);
}

}  // namespace

SessionStream::SessionStream(asio::any_io_executor ex, std::shared_ptr<session::StreamIO> io)
    : ex_(std::move(ex)), io_(std::move(io)) {}

base::Result<std::unique_ptr<SessionStream>> SessionStream::Make(
    asio::any_io_executor ex, std::shared_ptr<session::Stream> st) {
  auto op = std::make_shared<Op>();
  asio::post(ex, [ex, st = std::move(st), g = Guard(op)]() mutable {
    g.op->made = std::make_shared<session::StreamIO>(ex, std::move(st));
    g.op->Finish(0, {});
  });
  op->Wait();
  if (op->err) return op->err;
  return std::unique_ptr<SessionStream>(new SessionStream(std::move(ex), std::move(op->made)));
}

SessionStream::~SessionStream() {
  (void)Close();
  // The adapter goes on the loop, where it lives.
  asio::post(ex_, [io = std::move(io_)]() mutable { io.reset(); });
}

std::shared_ptr<SessionStream::Op> SessionStream::begin() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  current_ = std::make_shared<Op>();
  return current_;
}

base::Error SessionStream::Close() {
  std::shared_ptr<Op> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    waiting = std::move(current_);
  }
  if (waiting) waiting->Finish(0, session::kClosedConn);
  asio::post(ex_, [io = io_] { (void)io->Close(); });
  return {};
}

base::Error SessionStream::CloseWrite() {
  std::shared_ptr<Op> op = begin();
  if (!op) return session::kClosedConn;
  asio::post(ex_, [io = io_, g = Guard(op)] {
    (void)io->CloseWrite();
    g.op->Finish(0, {});
  });
  op->Wait();
  return op->err;
}

base::Result<std::size_t> SessionStream::Read(base::MutableByteView buf) {
  std::shared_ptr<Op> op = begin();
  if (!op) return session::kClosedConn;
  if (buf.empty()) return std::size_t{0};
  op->buf.resize(buf.size());
  asio::co_spawn(ex_, readOnLoop(io_, Guard(op)), asio::detached);
  op->Wait();
  std::lock_guard lock(op->mu);
  if (op->err) return op->err;
  std::copy_n(op->buf.begin(), op->n, buf.begin());
  return op->n;
}

base::Error SessionStream::Write(base::ByteView data) {
  std::shared_ptr<Op> op = begin();
  if (!op) return session::kClosedConn;
  op->buf.assign(data.begin(), data.end());
  asio::co_spawn(ex_, writeOnLoop(io_, Guard(op)), asio::detached);
  op->Wait();
  std::lock_guard lock(op->mu);
  return op->err;
}

OpenStreamFunc LogsOpener(std::shared_ptr<session::Driver> drv) {
  return [drv]() -> base::Result<std::unique_ptr<Stream>> {
    if (!drv) return base::Error::New("no session");
    auto op = std::make_shared<SessionStream::Op>();
    std::shared_ptr<session::Stream> st;
    asio::post(drv->executor(), [drv, &st, g = Guard(op)] {
      base::Result<std::shared_ptr<session::Stream>> r = drv->OpenStream("mirvak:logs");
      if (r) st = *r;
      g.op->Finish(0, r ? base::Error{} : r.error());
    });
    op->Wait();
    if (op->err) return op->err;
    base::Result<std::unique_ptr<SessionStream>> s = SessionStream::Make(drv->executor(), st);
    if (!s) return s.error();
    return std::unique_ptr<Stream>(std::move(*s));
  };
}

}  // namespace mirvak::telemetry
