#include "server/budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace mirvak::server {

struct Budget::state {
  BudgetLimits limits;
  std::set<Account*> accounts;
  std::map<crypto::Key, std::set<Account*>> byKey;
  std::map<crypto::Key, int> keyDescriptors;
  int descriptors = 0;
  std::int64_t sum = 0;
  base::TimePoint summedAt{};
  bool summed = false;

  std::int64_t total(base::TimePoint now) {
    if (!summed || now - summedAt >= std::chrono::milliseconds(100) || now < summedAt) {
      sum = 0;
      for (const Account* a : accounts) sum += a->Used();
      summedAt = now;
      summed = true;
    }
    return sum;
  }
};

Budget::Budget(BudgetLimits limits) : s_(std::make_shared<state>()) {
  rlimit rl{};
  const std::int64_t soft =
      ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
          ? static_cast<std::int64_t>(rl.rlim_cur)
          : 1 << 20;
  if (limits.descriptors <= 0) {
    limits.descriptors =
        static_cast<int>(std::max<std::int64_t>(1, soft - std::max<std::int64_t>(64, soft / 8)));
  }
  if (limits.descriptorsPerKey <= 0) {
    limits.descriptorsPerKey = static_cast<int>(std::max<std::int64_t>(1, soft / 4));
  }
  s_->limits = limits;
}

const BudgetLimits& Budget::limits() const { return s_->limits; }

std::shared_ptr<Budget::Account> Budget::Open(const crypto::Key& key,
                                              std::function<std::int64_t()> held) {
  std::shared_ptr<Account> a(new Account(s_, key, std::move(held)));
  s_->accounts.insert(a.get());
  s_->byKey[key].insert(a.get());
  return a;
}

std::int64_t Budget::Used(base::TimePoint now) const { return s_->total(now); }
int Budget::Descriptors() const { return s_->descriptors; }

Budget::Account::~Account() {
  s_->accounts.erase(this);
  auto it = s_->byKey.find(key_);
  if (it != s_->byKey.end()) {
    it->second.erase(this);
    if (it->second.empty()) s_->byKey.erase(it);
  }
  // Charges of streams still running are given back with the account.
  s_->sum -= Used();
  if (descriptors_ > 0) {
    s_->descriptors -= descriptors_;
    auto k = s_->keyDescriptors.find(key_);
    if (k != s_->keyDescriptors.end() && (k->second -= descriptors_) <= 0) {
      s_->keyDescriptors.erase(k);
    }
  }
}

std::int64_t Budget::Account::Used() const {
  const std::int64_t core = held_ ? held_() : 0;
  return core + relay_ + streams_ * kStreamOverhead;
}

bool Budget::Account::AdmitStream(base::TimePoint now) {
  const BudgetLimits& l = s_->limits;
  if (Used() + kStreamOverhead > l.session) return false;
  std::int64_t key = 0;
  for (const Account* a : s_->byKey[key_]) key += a->Used();
  if (key + kStreamOverhead > l.key) return false;
  if (s_->total(now) + kStreamOverhead > l.server) return false;
  streams_++;
  s_->sum += kStreamOverhead;
  return true;
}

void Budget::Account::StreamEnded() {
  if (streams_ == 0) return;
  streams_--;
  s_->sum -= kStreamOverhead;
}

void Budget::Account::Charge(std::int64_t bytes) {
  relay_ += bytes;
  s_->sum += bytes;
}

void Budget::Account::Release(std::int64_t bytes) {
  relay_ -= bytes;
  s_->sum -= bytes;
}

bool Budget::Account::TakeDescriptor() {
  const BudgetLimits& l = s_->limits;
  int& key = s_->keyDescriptors[key_];
  if (key >= l.descriptorsPerKey || s_->descriptors >= l.descriptors) {
    if (key == 0) s_->keyDescriptors.erase(key_);
    return false;
  }
  key++;
  descriptors_++;
  s_->descriptors++;
  return true;
}

void Budget::Account::ReleaseDescriptor() {
  if (descriptors_ == 0) return;
  descriptors_--;
  s_->descriptors--;
  auto k = s_->keyDescriptors.find(key_);
  if (k != s_->keyDescriptors.end() && --k->second <= 0) s_->keyDescriptors.erase(k);
}

bool UploadQuota::Take(const crypto::Key& key, std::int64_t bytes, int files,
                       base::TimePoint now) {
  // Days that are over are forgotten, so the table holds the keys of the last day.
  if (used_.size() > 1024) {
    std::erase_if(used_, [&](const auto& kv) { return now - kv.second.since >= std::chrono::hours(24); });
  }
  used& u = used_[key];
  if (u.since == base::TimePoint{} || now - u.since >= std::chrono::hours(24)) u = used{now, 0, 0};
  if (u.bytes + bytes > bytes_ || u.files + files > files_) return false;
  u.bytes += bytes;
  u.files += files;
  return true;
}

}  // namespace mirvak::server
