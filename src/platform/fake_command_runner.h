#pragma once

#include <functional>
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
  // A function run at every call, before it is answered (tests that check what else holds
  // at the moment of a command).
  void OnCall(std::function<void(const std::vector<std::string>&)> f);

  CommandOutput Execute(const std::vector<std::string>& args, bool withStderr) override;

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, CommandOutput> replies_;
  std::vector<Call> calls_;
  std::function<void(const std::vector<std::string>&)> onCall_;
};

}  // namespace mirvak::platform
