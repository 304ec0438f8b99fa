#pragma once

// The fields of the engine's periodic "stats" event: the process's own facts, and the
// current session's counters as differences against the previous event. Sans-I/O: the
// statistics task gives the session and its counters, and records what comes back.

#include <cstdint>
#include <memory>

#include "session/session.h"
#include "telemetry/fields.h"

namespace mirvak::telemetry {

// Facts about the process at this moment.
struct ProcessFacts {
  int goroutines = 1;         // live threads of the process (at least 1)
  std::int64_t heapMB = 0;    // heap bytes in use / 1 MiB, truncated
  std::int64_t openFail = 0;  // stream opens that failed since the previous event
};

// The process's threads and heap use, as the system reports them (1 thread and 0 bytes
// where it cannot tell). Thread-safe.
ProcessFacts ReadProcessFacts(std::int64_t openFail);

// Keeps the counters of the previous "stats" event and the session they came from. Lives in
// the statistics task; not thread-safe.
class StatsBaseline {
 public:
  // The fields of one event. With a session (identified by its owner pointer; stats and
  // streams are its counters now): "path_rtt" (label to smoothed RTT in whole ms, the later
  // path of a label winning), "sent", "lost", "resumes", "kb_up", "kb_down" as differences
  // against the previous event of the same session (a new session counts from zero), and
  // "streams"; these counters become the baseline. Without one: "state" = "down", and the
  // baseline stays.
  Fields Next(const ProcessFacts& facts, const std::shared_ptr<const void>& session,
              const session::Stats& stats, int streams);

 private:
  std::weak_ptr<const void> session_;
  session::Stats last_;
};

}  // namespace mirvak::telemetry
