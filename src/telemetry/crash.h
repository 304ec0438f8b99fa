#pragma once

// Crash capture: a hook that writes the process's fatal crash report (the failure message
// and a stack trace of the failing thread) into a file, and the reading of that report at
// the next start, where it becomes a "crash" event.
//
// The hook catches the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS) and std::terminate (an uncaught exception, among others). Signal handlers use only
// write(2), a pre-loaded backtrace() and backtrace_symbols_fd(), which allocate nothing;
// after the report the process dies of the same signal (std::terminate: of SIGABRT). The
// report also goes to standard error. Stack overflows are caught on the thread that
// installed the hook, which has an alternate signal stack.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "telemetry/fields.h"

namespace mirvak::telemetry {

// The crash file's name in the data directory.
inline constexpr std::string_view kCrashFileName = "crash.log";
// The "state" of a "crash" event: the process itself failed.
inline constexpr std::string_view kCrashState = "fatal";
// How much of a crash report the "crash" event carries.
inline constexpr std::size_t kCrashReportBytes = 6000;

// Opens path for reading and writing (created with mode 0666 less the umask, truncated to
// empty) and makes it the crash output of the whole process, replacing an earlier file.
// The hook stays for the life of the process. Returns the open error; the hook is then
// unchanged. Thread-safe.
base::Error InstallCrashHook(const std::string& path);

// The first kCrashReportBytes bytes of the crash file at path; empty when it is missing,
// unreadable or empty.
std::string ReadCrashReport(const std::string& path);

// What an engine does at its start: with a data directory, the previous run's crash report
// becomes one "crash" event ("stack": the report's first bytes, "state": kCrashState) in
// rec (when not null), and the hook is installed on the emptied crash file. A failure to
// install leaves crash capture as it was, silently.
void CatchCrashes(const std::string& dataDir, Recorder* rec);

}  // namespace mirvak::telemetry
