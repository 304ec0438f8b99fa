#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/link.h"
#include "sim/path.h"
#include "sim/simulator.h"

namespace mirvak::sim {

// What the sending endpoint knows about one of its paths at a sampling instant. Filled by
// whoever drives the endpoint (the session adapter); fields it cannot see stay empty.
struct PathSample {
  std::string label;
  Duration smoothedRTT{};
  Duration minRTT{};
  std::int64_t window = 0;    // congestion window, bytes
  std::int64_t inFlight = 0;  // bytes
  double pacingRate = 0;      // bytes per second
  std::string bbrState;       // "startup", "drain", "probe_bw"
  std::string policer;        // the policing detector: "-" none, "cand 1.20", "hold 1.20"...
  int ptos = 0;
  // The scheduler's estimate of how long one more full packet would take to be delivered
  // on this path; the sender prefers (and waits for) the path where it is shortest.
  Duration deliveryTime{};
};

// One path's line of a trace row: the sender's view and what its outgoing link did during
// the second.
struct PathTrace {
  PathSample sender;
  LinkCounters link;  // client-to-server direction (or the traced direction), this second
};

// One second of a run: the row for second k covers virtual time [k-1 s, k s) after start.
struct TraceRow {
  int second = 0;
  std::uint64_t goodputBytes = 0;  // application bytes delivered in order this second
  std::vector<PathTrace> paths;
};

// Trace is the per-second record of a run, for tests to assert on and people to read.
class Trace {
 public:
  std::vector<TraceRow> rows;

  // Mean goodput in bits per second over the rows covering [fromSecond, toSecond).
  double GoodputBitsPerSecond(int fromSecond, int toSecond) const;
  // Dropped share of the packets offered to the traced links over [fromSecond, toSecond);
  // pathIndex < 0: all paths.
  double LossRate(int fromSecond, int toSecond, int pathIndex = -1) const;
  // The rows covering [fromSecond, toSecond).
  std::vector<const TraceRow*> Range(int fromSecond, int toSecond) const;

  // The column header and one line per path per row.
  static std::string Header();
  static std::string FormatRow(const TraceRow& row);
  std::string Format() const;
  std::string Format(int fromSecond, int toSecond) const;
};

// TraceRecorder samples a run once per virtual second: goodput from a byte counter that
// the receiving application side advances, the link counters of the traced direction, and
// the sender's path samples (matched to paths by label).
class TraceRecorder {
 public:
  using Sampler = std::function<std::vector<PathSample>()>;
  TraceRecorder(Simulator& sim, std::vector<const Path*> paths, Side from,
                std::function<std::uint64_t()> goodputCounter, Sampler sampler);

  // Schedules sampling every second from now on; `onRow` (if set) sees each new row.
  void Start(std::function<void(const TraceRow&)> onRow = {});
  const Trace& trace() const { return trace_; }

 private:
  void sample();
  Simulator& sim_;
  std::vector<const Path*> paths_;
  Side from_;
  std::function<std::uint64_t()> goodput_;
  Sampler sampler_;
  std::function<void(const TraceRow&)> onRow_;
  std::vector<LinkCounters> lastLinks_;
  std::uint64_t lastGoodput_ = 0;
  int second_ = 0;
  TimePoint origin_{};
  Trace trace_;
};

}  // namespace mirvak::sim
