#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace mirvak::base {

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string LogPrefix(long long unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view line) {
  std::string full = LogPrefix(static_cast<long long>(std::time(nullptr)));
  full += line;
  if (full.back() != '\n') full += '\n';
  std::lock_guard<std::mutex> lock(logMutex());
  if (logSink()) {
    logSink()(full);
    return;
  }
  std::fwrite(full.data(), 1, full.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(std::function<void(std::string_view fullLine)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  logSink() = std::move(sink);
}

void Fatal(std::string_view line) {
  LogLine(line);
  std::fflush(stderr);
  // Like Go's log.Fatal: no destructors run, other threads may still be busy.
  std::_Exit(1);
}

}  // namespace mirvak::base
