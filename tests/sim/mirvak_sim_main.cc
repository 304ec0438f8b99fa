// mirvak-sim: runs one named scenario of the simulator and prints its per-second trace.
//   mirvak-sim [scenario] [seed] [seconds]
//   mirvak-sim list
//   mirvak-sim table [seed]     runs every scenario and prints the summary table
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/scenario.h"

// Picks one of three modes from the first argument: the list, the summary table, or a single
// traced run. The exit status is 2 for a usage problem and 1 when a run reports a data error. A
// missed figure or an ended session is printed but leaves the status at 0.
int main(int argc, char** argv) {
  using namespace mirvak::sim;
  const std::string name = argc > 1 ? argv[1] : "clean";
  if (name == "list" || name == "-h" || name == "--help") {
    fmt::print("usage: mirvak-sim [scenario] [seed] [seconds]\nscenarios:\n");
    for (const Scenario& s : Scenarios()) fmt::print("  {:<20} {}\n", s.name, s.description);
    // An explicit list request succeeds, while the help options print the same text and return 2.
    return name == "list" ? 0 : 2;
  }
  if (name == "table") {
    // A missing seed means 1, while text that is not a number parses as 0 and is used as such.
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    fmt::print(
        "| scenario | measured | goodput Mbit/s | share of reference | link loss | "
        "loss 0-10 s | figure | longest pause | bytes checked |\n"
        "|---|---|---|---|---|---|---|---|---|\n");
    int bad = 0;
    for (const Scenario& sc : Scenarios()) {
      RunResult r = RunScenario(sc, seed);
      std::string figure = "-";
      // `want` is a fraction of the reference: 0.9 with a share of 0.93 prints "90%: met".
      // Scenarios without a target keep the dash.
      if (sc.want > 0)
        figure = fmt::format("{:.0f}%: {}", 100 * sc.want, r.share >= sc.want ? "met" : "MISSED");
      // The longest pause of the stream after the scenario's events (none: "-").
      std::string pause = "-";
      // The first gap replaces the dash and later ones are appended, so gaps of 0.25 s and 1.5 s
      // give "0.25 s, 1.50 s".
      for (std::size_t i = 0; i < r.gapsAfterEvents.size(); i++) {
        pause = (i == 0 ? "" : pause + ", ") +
                fmt::format("{:.2f} s", std::chrono::duration<double>(r.gapsAfterEvents[i]).count());
      }
      fmt::print("| {} | {}-{} s | {:.2f} | {:.1f}% of {:.0f} | {:.2f}% | {:.2f}% | {} | {} | {}{}{} |\n",
                 sc.name, sc.measureFrom, sc.measureTo, r.goodput / 1e6, 100 * r.share,
                 sc.reference / 1e6, 100 * r.loss, 100 * r.lossFirst10s, figure, pause, r.bytes,
                 r.dataError.empty() ? "" : " DATA ERROR",
                 r.sessionError.empty() ? "" : " SESSION ENDED: " + r.sessionError);
      if (!r.dataError.empty()) bad++;
    }
    return bad == 0 ? 0 : 1;
  }
  const Scenario* found = FindScenario(name);
  if (found == nullptr) {
    fmt::print(stderr, "mirvak-sim: unknown scenario {:?} (try: mirvak-sim list)\n", name);
    return 2;
  }
  // Works on a copy, so the duration override below does not touch the scenario that FindScenario
  // returned.
  Scenario sc = *found;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  if (argc > 3) {
    const long secs = std::strtol(argv[3], nullptr, 10);
    // strtol returns 0 for text without a number, so this rejects that as well as zero and
    // negative values.
    if (secs <= 0) {
      fmt::print(stderr, "mirvak-sim: seconds must be positive\n");
      return 2;
    }
    sc.duration = std::chrono::seconds(secs);
    // The measured interval may not end after the run: with 5 seconds requested, a measureTo of 30
    // becomes 5. A longer run leaves it unchanged.
    if (sc.measureTo > secs) sc.measureTo = static_cast<int>(secs);
  }
  fmt::print("scenario {}: {} (seed {})\n{}\n", sc.name, sc.description, seed, Trace::Header());
  RunResult r = RunScenario(sc, seed, [](const TraceRow& row) {
    fmt::print("{}", Trace::FormatRow(row));
    // Flushing after each row shows progress during the run even when the output goes to a pipe or
    // file.
    std::fflush(stdout);
  });
  fmt::print("goodput {:.2f} Mbit/s over {}-{} s", r.goodput / 1e6, sc.measureFrom, sc.measureTo);
  // Without a reference rate there is nothing to compare with, so the share is left out.
  if (sc.reference > 0)
    fmt::print(" = {:.1f}% of {:.0f} Mbit/s", 100 * r.share, sc.reference / 1e6);
  fmt::print("; link loss {:.2f}%; {} bytes checked{}\n", 100 * r.loss, r.bytes,
             r.dataError.empty() ? "" : ", DATA ERROR: " + r.dataError);
  for (std::size_t i = 0; i < r.gapsAfterEvents.size(); i++) {
    fmt::print("event {}: longest pause of the stream {:.3f} s\n", i,
               std::chrono::duration<double>(r.gapsAfterEvents[i]).count());
  }
  for (const auto& p : r.removedPaths) fmt::print("path removed: {}\n", p);
  if (!r.sessionError.empty()) fmt::print("session ended: {}\n", r.sessionError);
  return r.dataError.empty() ? 0 : 1;
}
