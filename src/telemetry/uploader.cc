/*
 * Runs a thread that sleeps on a condition variable, asks for the current session and hands the
 * collector a function that opens a stream on it. Each opened stream is wrapped so that it stands
 * in a set for as long as it exists. The stop flag, the kick flag and that set share one mutex;
 * stopping sets the flag, closes what is in the set, wakes the thread and joins it.
 */
#include "telemetry/uploader.h"

#include <cmath>

#include "base/rand.h"
#include "telemetry/session_stream.h"

namespace mirvak::telemetry {

// A stream that Stop can close while Upload uses it.
class Uploader::Tracked final : public Stream {
 public:
  Tracked(Uploader& u, std::unique_ptr<Stream> s) : u_(u), s_(std::move(s)) {
    std::lock_guard lock(u_.mu_);
    u_.inFlight_.insert(this);
    // The insert and this test share one lock with Stop: either Stop finds the stream in the set,
    // or the stream finds stop_ set. Otherwise a stream opened during Stop would stay open and
    // could hold up the join.
    if (u_.stop_) (void)s_->Close();
  }
  // The body runs before s_ is destroyed, so the stream has left the set, under the lock, before
  // Stop could reach a dead one.
  ~Tracked() override {
    std::lock_guard lock(u_.mu_);
    u_.inFlight_.erase(this);
  }
  base::Error Close() override { return s_->Close(); }
  base::Error CloseWrite() override { return s_->CloseWrite(); }
  base::Result<std::size_t> Read(base::MutableByteView buf) override { return s_->Read(buf); }
  base::Error Write(base::ByteView data) override { return s_->Write(data); }

 private:
  Uploader& u_;
  std::unique_ptr<Stream> s_;
};

// thread_ is the last member declared, so the others are ready when run() starts to read them.
Uploader::Uploader(Collector& logs, CurrentSession current, base::LogFunc logf, Timing timing)
    : logs_(logs),
      current_(std::move(current)),
      logf_(std::move(logf)),
      timing_(timing),
      thread_([this] { run(); }) {}

Uploader::~Uploader() { Stop(); }

void Uploader::Kick() {
  std::lock_guard lock(mu_);
  kicked_ = true;
  cv_.notify_all();
}

void Uploader::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Close is safe from any thread while Upload blocks in a read or write.
    for (Stream* s : inFlight_) (void)s->Close();
    cv_.notify_all();
  }
  // The join comes after the lock is released, because run() and ~Tracked need mu_ to finish. A
  // thread that joins itself would throw, hence the id test.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

OpenStreamFunc Uploader::opener(std::shared_ptr<session::Driver> drv) {
  OpenStreamFunc open = LogsOpener(std::move(drv));
  return [this, open]() -> base::Result<std::unique_ptr<Stream>> {
    base::Result<std::unique_ptr<Stream>> s = open();
    if (!s) return s.error();
    return std::unique_ptr<Stream>(new Tracked(*this, std::move(*s)));
  };
}

void Uploader::run() {
  using std::chrono::duration_cast;
  const auto spreadSeconds = duration_cast<std::chrono::seconds>(timing_.spread).count();
  for (;;) {
    std::unique_lock lock(mu_);
    // A whole number of seconds k in [0, spread), drawn anew for each round.
    const auto k = static_cast<std::int64_t>(
        std::floor(base::RandomUnit() * static_cast<double>(spreadSeconds)));
    // With the default timing, a draw of 0.5 gives k = 60 and a wait of 180 seconds.
    const base::Duration wait = timing_.period + std::chrono::seconds(k);
    cv_.wait_for(lock, wait, [this] { return stop_ || kicked_; });
    if (stop_) return;
    if (kicked_) {
      // Cleared before the settle wait, so a Kick during that wait or the upload is kept and
      // starts the following round at once.
      kicked_ = false;
      if (cv_.wait_for(lock, timing_.settle, [this] { return stop_; })) return;
    }
    // Upload blocks, and the Tracked constructor and destructor lock mu_ on this same thread, so
    // holding it here would deadlock.
    lock.unlock();
    std::shared_ptr<session::Driver> drv = current_ ? current_() : nullptr;
    if (!drv) continue;  // no session: the next round
    base::Result<std::uint64_t> n = logs_.Upload(opener(std::move(drv)));
    if (!n) {
      base::LogTo(logf_, "log upload: {}", n.error().Message());
    } else if (*n > 0) {
      base::LogTo(logf_, "log upload: {} records", *n);
    }
  }
}

}  // namespace mirvak::telemetry
