#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace mirvak::base {

// A log function as given to the engine and the session; an empty one discards lines.
using LogFunc = std::function<void(std::string_view line)>;

// The process log: each line gets the local-time prefix "YYYY/MM/DD hh:mm:ss " and goes to
// standard error (or the sink set for tests); a newline is added when missing. Thread-safe.
void LogLine(std::string_view line);
// LogPrefix of a Unix time in seconds, in local time: "2026/12/30 04:47:30 ".
std::string LogPrefix(long long unixSeconds);
// Replaces the process log's sink (for tests): it gets each full line, prefix and newline
// included, under the log lock. An empty function restores standard error.
void SetLogSink(std::function<void(std::string_view fullLine)> sink);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}
// Logs the line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view line);

// Calls fn with the formatted line if fn is set.
template <typename... Args>
void LogTo(const LogFunc& fn, fmt::format_string<Args...> f, Args&&... args) {
  if (fn) fn(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace mirvak::base
