#pragma once

// The engine's upload task: hands the stored events to the collector's Upload every 120 to
// 239 seconds (a new random wait each round), and 3 seconds after a Kick (a new session, a
// user report), over a stream to "mirvak:logs" on the session current at that moment. Upload
// blocks, so the task is a thread of its own rather than a coroutine on the session's loop.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "telemetry/collector.h"

namespace mirvak::session {
class Driver;
}

namespace mirvak::telemetry {

class Uploader {
 public:
  // The current session without waiting, or null; called from the upload thread, so it must
  // be thread-safe (the engine reads it under its lock).
  using CurrentSession = std::function<std::shared_ptr<session::Driver>()>;
  struct Timing {
    base::Duration period = std::chrono::seconds(120);  // the least wait between rounds
    base::Duration spread = std::chrono::seconds(120);  // plus a whole number of seconds below this
    base::Duration settle = std::chrono::seconds(3);  // after a Kick, so the moment's events are in
  };

  // Starts the thread. logs must outlive the Uploader. Log lines: "log upload: %v" for a
  // failed upload, "log upload: %d records" for one that sent records.
  Uploader(Collector& logs, CurrentSession current, base::LogFunc logf, Timing timing);
  Uploader(Collector& logs, CurrentSession current, base::LogFunc logf)
      : Uploader(logs, std::move(current), std::move(logf), Timing{}) {}
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Asks for an upload soon. At most one request is pending, so a burst makes one upload;
  // never blocks. Thread-safe.
  void Kick();
  // Ends the thread: an upload in flight has its stream closed and fails. Call it while the
  // session's loop still runs, and never on that loop's thread. Idempotent.
  void Stop();

 private:
  class Tracked;
  void run();
  OpenStreamFunc opener(std::shared_ptr<session::Driver> drv);

  Collector& logs_;
  const CurrentSession current_;
  const base::LogFunc logf_;
  const Timing timing_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool kicked_ = false;
  std::set<Stream*> inFlight_;  // streams of the upload in progress
  std::thread thread_;
};

}  // namespace mirvak::telemetry
