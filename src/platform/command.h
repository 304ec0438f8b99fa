#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace mirvak::platform {

// What one system command produced: its output and the process error (none on exit
// status 0).
struct CommandOutput {
  std::string output;
  base::Error err;
};

// Runs system commands. Every change the daemon makes to the machine's network goes through
// one of these, so that tests can record the exact argument lists and feed exact outputs.
// Implementations are thread-safe.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs args[0], found on the search path, with args[1..] as its arguments and waits for
  // it. `output` is what the command wrote to standard output, and with `withStderr` also
  // what it wrote to standard error, interleaved as written. `err` is the process error:
  // "exit status N", "signal: killed", or the reason it could not be started.
  virtual CommandOutput Execute(const std::vector<std::string>& args, bool withStderr) = 0;
};

// The `run` helper: runs one command, collecting standard output and standard error
// together. On failure the error is "<args joined by blanks>: <process error>: <output with
// surrounding white space removed>".
base::Error Run(CommandRunner& runner, const std::vector<std::string>& args);

// Runs one command and returns its standard output alone; a failure is the process error
// unchanged.
base::Result<std::string> Output(CommandRunner& runner, const std::vector<std::string>& args);

// How long one system command may take before it is killed.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{20000};

// Runs real processes (posix_spawnp). The child gets no descriptor of the daemon but its
// standard ones: standard input from /dev/null, standard output (and standard error when
// asked) into a pipe, otherwise standard error to /dev/null. A command that has not ended
// within the time limit is killed with its whole process group, and fails with "signal:
// killed (no end within N ms)": a hung system tool fails its operation instead of freezing
// the daemon.
class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds timeLimit = kCommandTimeLimit)
      : timeLimit_(timeLimit) {}
  CommandOutput Execute(const std::vector<std::string>& args, bool withStderr) override;

 private:
  std::chrono::milliseconds timeLimit_;
};

// White space removed from both ends, as the messages of `run` want it.
std::string TrimSpace(const std::string& s);

}  // namespace mirvak::platform
