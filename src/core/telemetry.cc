// The engine's telemetry work: its collector, crash capture, the statistics task, the upload
// task and user reports.
#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "base/rand.h"
#include "core/engine_loop.h"
#include "telemetry/crash.h"
#include "telemetry/stats.h"

namespace mirvak::core {

using namespace asio::experimental::awaitable_operators;

namespace {

// base plus a whole number of seconds drawn uniformly below spread.
base::Duration randomWait(base::Duration base, base::Duration spread) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(spread).count();
  const auto k =
      static_cast<std::int64_t>(std::floor(base::RandomUnit() * static_cast<double>(seconds)));
  return base + std::chrono::seconds(k);
}

// Crash capture records through the engine's own event path.
class loopRecorder final : public telemetry::Recorder {
 public:
  explicit loopRecorder(const Engine::Loop& l) : l_(l) {}
  void Event(std::string_view kind, const telemetry::Fields& fields) override {
    l_.event(kind, fields);
  }

 private:
  const Engine::Loop& l_;
};

}  // namespace

void Engine::Loop::openLogs() {
  if (o.Logs) {
    logs = o.Logs;
    return;
  }
  if (o.DataDir.empty()) return;
  base::Result<std::unique_ptr<telemetry::Collector>> c =
      telemetry::OpenLogs(o.DataDir, o.Config.LogPub, o.LogPub);
  if (!c) {
    base::LogTo(o.Logf, "logs off: {}", c.error().Message());
    return;
  }
  ownLogs = std::move(*c);
  ownLogs->SetEnabled(true);
  logs = ownLogs.get();
}

void Engine::Loop::startTelemetry() {
  loopRecorder rec(*this);
  telemetry::CatchCrashes(o.DataDir, &rec);
  taskStarted();
  auto self = shared_from_this();
  asio::co_spawn(
      *io, [self]() { return self->statsLoop(); }, asio::detached);
  if (!logs) return;  // no collector: no upload task
  std::weak_ptr<Loop> weak = self;
  telemetry::Uploader::Timing t;
  t.period = o.timing.UploadEvery;
  t.spread = o.timing.UploadSpread;
  t.settle = o.timing.UploadSettle;
  // The current session without waiting, read on the loop (from the upload thread).
  auto current = [weak]() -> std::shared_ptr<session::Driver> {
    std::shared_ptr<Loop> l = weak.lock();
    if (!l) return nullptr;
    return l->call([l]() -> std::shared_ptr<session::Driver> {
      return l->cur && !l->cur->Done() ? l->cur : nullptr;
    });
  };
  uploader = std::make_unique<telemetry::Uploader>(*logs, std::move(current), o.Logf, t);
}

void Engine::Loop::stopUploads() {
  if (uploader) uploader->Stop();
}

void Engine::Loop::kickUpload() {
  if (uploader) uploader->Kick();
}

asio::awaitable<void> Engine::Loop::statsLoop() {
  struct counted {
    Loop* l;
    ~counted() { l->taskEnded(); }
  } guard{this};
  // The counters of the previous event and their session live in this task only.
  telemetry::StatsBaseline baseline;
  for (;;) {
    co_await (session::SleepFor(randomWait(o.timing.StatsEvery, o.timing.StatsSpread)) ||
              life.Wait());
    if (life.Done()) co_return;
    const telemetry::ProcessFacts facts =
        telemetry::ReadProcessFacts(static_cast<std::int64_t>(openFail.exchange(0)));
    const std::shared_ptr<session::Driver> s = cur;
    session::Stats stats;
    int streams = 0;
    if (s) {
      stats = s->Stats();
      streams = s->NumStreams();
    }
    event("stats", baseline.Next(facts, s, stats, streams));
  }
}

void Engine::Report(std::string_view note) {
  l_->event("report", {{"note", std::string(note)}});
  l_->kickUpload();
}

}  // namespace mirvak::core
