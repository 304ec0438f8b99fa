#include "server/admission.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace mirvak::server {

SourceKey SourceOf(base::ByteView address) {
  SourceKey k{};
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.size() == 16 && std::memcmp(address.data(), kMapped, 12) == 0) {
    address = address.subspan(12);
  }
  if (address.size() == 4) {
    k[0] = 4;
    std::copy_n(address.begin(), 4, k.begin() + 1);
  } else if (address.size() == 16) {
    k[0] = 6;
    std::copy_n(address.begin(), 8, k.begin() + 1);
  }
  return k;
}

std::size_t SourceKeyHash::operator()(const SourceKey& k) const noexcept {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// ---- ReplayCache ----

std::size_t ReplayCache::EphemeralHash::operator()(const Ephemeral& e) const noexcept {
  // The ephemeral is a random public key: its first bytes are as good as a hash.
  std::size_t h = 0;
  std::memcpy(&h, e.data(), sizeof h);
  return h;
}

void ReplayCache::expire(base::TimePoint now) {
  while (!order_.empty() && (order_.front().first + window_ <= now || order_.size() > capacity_)) {
    auto it = byKey_.find(order_.front().second);
    // A newer entry for the same ephemeral keeps the key.
    if (it != byKey_.end() && it->second.at == order_.front().first) byKey_.erase(it);
    order_.pop_front();
  }
}

bool ReplayCache::Replayed(base::ByteView message1, const std::string& place,
                           base::TimePoint now) {
  if (message1.size() < kEphemeralSize) return false;
  expire(now);
  Ephemeral e;
  std::copy_n(message1.begin(), kEphemeralSize, e.begin());
  auto it = byKey_.find(e);
  return it != byKey_.end() && it->second.place != place;
}

void ReplayCache::Add(base::ByteView message1, const std::string& place, base::TimePoint now) {
  if (message1.size() < kEphemeralSize || capacity_ == 0) return;
  Ephemeral e;
  std::copy_n(message1.begin(), kEphemeralSize, e.begin());
  auto [it, fresh] = byKey_.try_emplace(e);
  if (!fresh) return;  // the first place stays the one answered
  it->second.place = place;
  it->second.at = now;
  order_.emplace_back(now, e);
  expire(now);
}

// ---- SourceShares ----

double SourceShares::burst() const { return std::max(1.0, rate_ / 10); }

void SourceShares::sweep(base::TimePoint now) {
  if (now - sweptAt_ < std::chrono::seconds(1)) return;
  sweptAt_ = now;
  const double b = burst();
  std::erase_if(sources_, [&](const auto& kv) {
    const source& s = kv.second;
    const double dt = std::chrono::duration<double>(now - s.at).count();
    return s.halfOpen == 0 && s.tokens + dt * rate_ >= b;
  });
}

bool SourceShares::TakeToken(const SourceKey& src, base::TimePoint now) {
  sweep(now);
  auto [it, fresh] = sources_.try_emplace(src);
  source& s = it->second;
  const double b = burst();
  if (fresh) {
    s.tokens = b;
  } else {
    const double dt = std::chrono::duration<double>(now - s.at).count();
    s.tokens = std::min(b, s.tokens + std::max(0.0, dt) * rate_);
  }
  s.at = now;
  if (s.tokens < 1) return false;
  s.tokens -= 1;
  return true;
}

bool SourceShares::HalfOpenAvailable(const SourceKey& src) const {
  return HalfOpen(src) < halfOpen_;
}

int SourceShares::HalfOpen(const SourceKey& src) const {
  auto it = sources_.find(src);
  return it == sources_.end() ? 0 : it->second.halfOpen;
}

void SourceShares::Acquire(const SourceKey& src) {
  auto [it, fresh] = sources_.try_emplace(src);
  if (fresh) {
    it->second.tokens = burst();
    it->second.at = base::TimePoint{};  // a full bucket, whenever it is next looked at
  }
  it->second.halfOpen++;
}

void SourceShares::Release(const SourceKey& src) {
  auto it = sources_.find(src);
  if (it != sources_.end() && it->second.halfOpen > 0) it->second.halfOpen--;
}

}  // namespace mirvak::server
