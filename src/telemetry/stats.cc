/*
 * Gathers facts about the process and turns a session's running totals into the figures of one
 * event. The baseline keeps the totals of the last event that had a session, subtracts them from
 * the new ones and then stores the new ones in their place, so calls have to come in time order.
 */
#include "telemetry/stats.h"

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mirvak::telemetry {
namespace {

// The difference of a counter that only grows; zero if it went back.
std::uint64_t since(std::uint64_t now, std::uint64_t before) {
  // Plain unsigned subtraction would wrap: 5 after 8 would give 2^64 - 3 instead of 0.
  return now >= before ? now - before : 0;
}

int threadCount() {
#if defined(__linux__)
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) {
      try {
        // The label is 8 characters long, so stoi gets a rest such as "\t12", skips the white
        // space and returns 12; it throws when no number follows.
        const int n = std::stoi(line.substr(8));
        return n > 0 ? n : 1;
      } catch (...) {
        return 1;
      }
    }
  }
#endif
  return 1;
}

std::int64_t heapBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 mi = ::mallinfo2();
  // Blocks that malloc maps separately count in hblkhd and not in uordblks, so large allocations
  // need the second term.
  return static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
#else
  return 0;
#endif
}

}  // namespace

ProcessFacts ReadProcessFacts(std::int64_t openFail) {
  return ProcessFacts{threadCount(), heapBytes() / (1024 * 1024), openFail};
}

Fields StatsBaseline::Next(const ProcessFacts& facts, const std::shared_ptr<const void>& session,
                           const session::Stats& stats, int streams) {
  Fields f = {
      {"goroutines", facts.goroutines < 1 ? 1 : facts.goroutines},
      {"heap_mb", facts.heapMB},
      {"open_fail", facts.openFail},
  };
  if (!session) {
    f["state"] = "down";
    return f;
  }
  // An expired weak pointer locks to null, which never equals a live session, so a new session at
  // a reused address still starts from zero.
  if (session_.lock() != session) last_ = session::Stats{};
  std::map<std::string, Value> byLabel;
  for (const session::PathStats& p : stats.Paths) {
    byLabel[p.Label] = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(p.SmoothedRTT).count());
  }
  f["path_rtt"] = base::json::SortedObject(byLabel);
  f["sent"] = since(stats.PacketsSent, last_.PacketsSent);
  f["lost"] = since(stats.PacketsLost, last_.PacketsLost);
  f["resumes"] = since(stats.Resumes, last_.Resumes);
  f["kb_up"] = since(stats.BytesSent, last_.BytesSent) / 1024;
  f["kb_down"] = since(stats.BytesRecv, last_.BytesRecv) / 1024;
  f["streams"] = streams;
  last_ = stats;
  last_.Paths.clear();
  session_ = session;
  return f;
}

}  // namespace mirvak::telemetry
