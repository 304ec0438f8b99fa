#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/path.h"
#include "sim/trace.h"

namespace mirvak::sim {

// One path of a scenario: a datagram path or a stream path, with its label.
struct PathPlan {
  std::string label;
  bool stream = false;
  DatagramPathSettings datagram;
  StreamPathSettings streamSettings;
};

// Something that happens to a path during a run.
struct PathEvent {
  enum class What { kBlackHole, kRestore, kFail, kStall };
  Duration at{};  // since the start
  What what = What::kBlackHole;
  int path = 0;
  Duration length{};  // for kStall
};

// Scenario is one bulk-transfer run: one stream from client to server, written as fast as
// the session takes it, over the given paths, for `duration` of virtual time. The figure is
// the mean goodput over [measureFrom, measureTo) seconds against `reference` bits per second.
struct Scenario {
  std::string name;
  std::string description;
  std::vector<PathPlan> paths;
  std::vector<PathEvent> events;
  Duration duration = std::chrono::seconds(60);
  int measureFrom = 10;
  int measureTo = 60;
  double reference = 0;  // bits per second the figure is measured against
  double want = 0;       // share of reference the goodput must reach
  bool policingDetector = true;
};

// The outcome of a run.
struct RunResult {
  Trace trace;
  double goodput = 0;       // bits per second over the measured window
  double share = 0;         // goodput / reference
  double loss = 0;          // dropped share of the packets the client offered, measured window
  double lossFirst10s = 0;  // the same over the first ten seconds (startup included)
  std::uint64_t bytes = 0;  // bytes the server read, all checked against the pattern
  std::string dataError;    // empty while every byte read matched
  // Longest time without in-order progress at the receiver after each event, in order.
  std::vector<Duration> gapsAfterEvents;
  // Client bytes offered to each path during each event's effect (the event's second for
  // black-holes and failures, the stall's length for stalls), in order of events.
  std::vector<std::vector<std::uint64_t>> offeredDuringEvents;
  std::vector<std::string> removedPaths;  // "label: reason" on the client
  // The client's closing error, if it closed; or a driver's failure (a spinning core).
  std::string sessionError;
};

// Runs a scenario with a seed. onRow, if set, sees every trace row as it is made.
RunResult RunScenario(const Scenario& sc, std::uint64_t seed,
                      const std::function<void(const TraceRow&)>& onRow = {});

// The named scenarios of the README's table.
const std::vector<Scenario>& Scenarios();
// The scenario of that name, or null.
const Scenario* FindScenario(const std::string& name);

}  // namespace mirvak::sim
