#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command.h"

namespace mirvak::platform {

// A CommandRunner for tests: runs nothing, records every call in order and answers from a
// table of replies keyed by the exact argument list (no reply: success with no output).
// Thread-safe.
class FakeCommandRunner final : public CommandRunner {
 public:
  struct Call {
    std::vector<std::string> args;
    bool withStderr = false;
    bool operator==(const Call&) const = default;
  };

  // Sets the reply for one exact argument list; later calls with it get `output` and `err`.
  void Reply(std::vector<std::string> args, std::string output, base::Error err = {});

  // The argument lists of all calls so far, in order.
  std::vector<std::vector<std::string>> Args() const;
  // All calls so far, with their output mode.
  std::vector<Call> Calls() const;
  void ClearCalls();

  CommandOutput Execute(const std::vector<std::string>& args, bool withStderr) override;

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, CommandOutput> replies_;
  std::vector<Call> calls_;
};

}  // namespace mirvak::platform
