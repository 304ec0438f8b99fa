#include "platform/fake_command_runner.h"

namespace mirvak::platform {

void FakeCommandRunner::Reply(std::vector<std::string> args, std::string output, base::Error err) {
  std::lock_guard lock(mu_);
  replies_[std::move(args)] = CommandOutput{std::move(output), std::move(err)};
}

std::vector<std::vector<std::string>> FakeCommandRunner::Args() const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::string>> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.args);
  return out;
}

std::vector<FakeCommandRunner::Call> FakeCommandRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeCommandRunner::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void FakeCommandRunner::OnCall(std::function<void(const std::vector<std::string>&)> f) {
  std::lock_guard lock(mu_);
  onCall_ = std::move(f);
}

CommandOutput FakeCommandRunner::Execute(const std::vector<std::string>& args, bool withStderr) {
  std::function<void(const std::vector<std::string>&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = onCall_;
  }
  if (hook) hook(args);
  std::lock_guard lock(mu_);
  calls_.push_back(Call{args, withStderr});
  auto it = replies_.find(args);
  if (it == replies_.end()) return {};
  return it->second;
}

}  // namespace mirvak::platform
