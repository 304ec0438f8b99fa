#pragma once

// TCP sequence numbers: arithmetic modulo 2^32 (RFC 9293 3.4) and an ordered set of
// sequence ranges, used for out-of-order data on the receive side and for the SACK
// scoreboard on the send side.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirvak::tun {

inline bool SeqLt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool SeqLe(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool SeqGt(std::uint32_t a, std::uint32_t b) { return SeqLt(b, a); }
inline bool SeqGe(std::uint32_t a, std::uint32_t b) { return SeqLe(b, a); }
inline std::uint32_t SeqMax(std::uint32_t a, std::uint32_t b) { return SeqLt(a, b) ? b : a; }
inline std::uint32_t SeqMin(std::uint32_t a, std::uint32_t b) { return SeqLt(a, b) ? a : b; }

// Disjoint, non-adjacent half-open ranges [left, right) in ascending sequence order, all
// within 2^31 of each other. Holds at most kMaxRanges ranges: an insert that would need
// more is refused, which bounds the memory a peer can make us spend on gaps. Lives on the
// stack's thread.
class SeqRanges {
 public:
  static constexpr std::size_t kMaxRanges = 32;
  struct Range {
    std::uint32_t left;
    std::uint32_t right;
  };

  // Adds [left, right), merging with what it overlaps or touches. False when refused.
  bool Add(std::uint32_t left, std::uint32_t right);
  // Drops everything below seq (ranges that straddle it are cut).
  void RemoveBelow(std::uint32_t seq);
  // If a range starts at or before seq and ends after it, removes it and returns its end;
  // otherwise returns seq.
  std::uint32_t TakeFrom(std::uint32_t seq);
  void Clear() { r_.clear(); }
  bool empty() const { return r_.empty(); }
  std::size_t size() const { return r_.size(); }
  const Range& operator[](std::size_t i) const { return r_[i]; }
  // Total bytes covered.
  std::uint64_t Bytes() const;
  // The end of the highest range (meaningful only when not empty).
  std::uint32_t High() const { return r_.back().right; }
  // The range containing seq, or nullptr.
  const Range* Find(std::uint32_t seq) const;

 private:
  std::vector<Range> r_;
};

inline bool SeqRanges::Add(std::uint32_t left, std::uint32_t right) {
  if (!SeqLt(left, right)) return true;
  std::size_t i = 0;
  while (i < r_.size() && SeqLt(r_[i].right, left)) i++;
  // r_[i] is the first range that ends at or after left: merge every range that overlaps.
  std::size_t j = i;
  while (j < r_.size() && SeqLe(r_[j].left, right)) {
    left = SeqMin(left, r_[j].left);
    right = SeqMax(right, r_[j].right);
    j++;
  }
  if (j == i) {
    if (r_.size() >= kMaxRanges) return false;
    if (r_.capacity() == 0) r_.reserve(8);
    r_.insert(r_.begin() + static_cast<std::ptrdiff_t>(i), Range{left, right});
    return true;
  }
  r_[i] = Range{left, right};
  r_.erase(r_.begin() + static_cast<std::ptrdiff_t>(i + 1), r_.begin() + static_cast<std::ptrdiff_t>(j));
  return true;
}

inline void SeqRanges::RemoveBelow(std::uint32_t seq) {
  std::size_t n = 0;
  while (n < r_.size() && SeqLe(r_[n].right, seq)) n++;
  r_.erase(r_.begin(), r_.begin() + static_cast<std::ptrdiff_t>(n));
  if (!r_.empty() && SeqLt(r_[0].left, seq)) r_[0].left = seq;
}

inline std::uint32_t SeqRanges::TakeFrom(std::uint32_t seq) {
  if (r_.empty() || SeqGt(r_[0].left, seq) || SeqLe(r_[0].right, seq)) return seq;
  std::uint32_t end = r_[0].right;
  r_.erase(r_.begin());
  return end;
}

inline std::uint64_t SeqRanges::Bytes() const {
  std::uint64_t n = 0;
  for (const Range& x : r_) n += x.right - x.left;
  return n;
}

inline const SeqRanges::Range* SeqRanges::Find(std::uint32_t seq) const {
  for (const Range& x : r_) {
    if (SeqLe(x.left, seq) && SeqLt(seq, x.right)) return &x;
    if (SeqGt(x.left, seq)) break;
  }
  return nullptr;
}

}  // namespace mirvak::tun
