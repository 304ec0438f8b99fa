#include "session/ranges.h"

#include <algorithm>
#include <iterator>

namespace mirvak::session {

namespace {

// Whether range r lies wholly above hi + 1 (neither overlaps nor touches [.., hi]); written
// so that hi = 2^64 − 1 does not wrap.
bool above(const wire::AckRange& r, std::uint64_t hi) { return r.Lo > hi && r.Lo - hi > 1; }

// Whether range r (with r.Lo <= hi + 1) overlaps or touches [lo, ..]: r.Hi + 1 >= lo without
// wrap-around.
bool reaches(const wire::AckRange& r, std::uint64_t lo) { return lo == 0 || r.Hi >= lo - 1; }

}  // namespace

rangeSet::rangeSet(std::size_t limit) : limit_(limit) {
  // One slot beyond the limit: the new range is inserted before the lowest is dropped.
  if (limit_ != 0) r_.reserve(limit_ + 1);
}

void rangeSet::add(std::uint64_t lo, std::uint64_t hi) {
  if (lo > hi) return;
  const std::size_t n = r_.size();
  std::size_t i = 0;
  while (i < n && above(r_[i], hi)) i++;
  std::size_t j = i;
  while (j < n && reaches(r_[j], lo)) {
    lo = std::min(lo, r_[j].Lo);
    hi = std::max(hi, r_[j].Hi);
    j++;
  }
  if (j == i) {
    r_.insert(r_.begin() + static_cast<std::ptrdiff_t>(i), wire::AckRange{lo, hi});
  } else {
    r_[i] = wire::AckRange{lo, hi};
    r_.erase(r_.begin() + static_cast<std::ptrdiff_t>(i + 1),
             r_.begin() + static_cast<std::ptrdiff_t>(j));
  }
  if (limit_ != 0 && r_.size() > limit_) r_.resize(limit_);
}

std::size_t rangeSet::find(std::uint64_t x) const {
  // In-order numbers fall into the highest range: check it before searching.
  if (r_.empty() || x > r_.front().Hi) return npos;
  if (x >= r_.front().Lo) return 0;
  // The first range (from the highest down) whose Lo <= x; x is in it when x <= its Hi.
  auto it = std::partition_point(r_.begin() + 1, r_.end(),
                                 [x](const wire::AckRange& r) { return r.Lo > x; });
  if (it == r_.end() || x > it->Hi) return npos;
  return static_cast<std::size_t>(std::distance(r_.begin(), it));
}

bool rangeSet::contains(std::uint64_t x) const { return find(x) != npos; }

std::uint64_t rangeSet::lowestKept() const { return r_.empty() ? 0 : r_.back().Lo; }

std::uint64_t rangeSet::highest() const { return r_.empty() ? 0 : r_.front().Hi; }

}  // namespace mirvak::session
