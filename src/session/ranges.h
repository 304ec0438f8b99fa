#pragma once

// rangeSet: a set of unsigned 64-bit numbers kept as inclusive ranges. It records the packet
// numbers a session has received (limited to 256 ranges) and the byte ranges of a stream that
// the peer has acknowledged (no limit).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/frame.h"

namespace mirvak::session {

// rangeSet holds inclusive wire::AckRange values ordered from the highest down, disjoint and
// never adjacent: ranges with no number missing between them are merged into one. With a
// limit (non-zero), at most `limit` ranges are kept and the lowest ones are forgotten first.
//
// add and contains walk from the highest range down and stop early, so numbers that arrive
// in order cost O(1). The storage is reserved up front for a limited set, so adding never
// allocates once constructed; an unlimited set grows like a vector.
//
// Plain value, no locking: lives on the session's loop with its owner.
class rangeSet {
 public:
  // limit: the largest number of ranges kept; 0 means no limit.
  explicit rangeSet(std::size_t limit = 0);

  // Inserts the inclusive range [lo, hi], merging it with every range it overlaps or touches.
  // An empty range (lo > hi) adds nothing. If a limit is set and the set then holds more
  // ranges than the limit, the lowest ranges are dropped (which may be the new one itself).
  void add(std::uint64_t lo, std::uint64_t hi);
  void add(std::uint64_t x) { add(x, x); }

  // Whether x is in the set.
  bool contains(std::uint64_t x) const;

  // Index (0 = highest range) of the range holding x, or npos.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t find(std::uint64_t x) const;

  // The Lo of the lowest range kept; 0 when the set is empty.
  std::uint64_t lowestKept() const;
  // The Hi of the highest range; 0 when the set is empty.
  std::uint64_t highest() const;

  // The ranges, highest first. Valid until the next add or clear.
  std::span<const wire::AckRange> ranges() const { return r_; }
  std::size_t size() const { return r_.size(); }
  bool empty() const { return r_.empty(); }
  std::size_t limit() const { return limit_; }
  // A limit is set and that many ranges are held.
  bool full() const { return limit_ != 0 && r_.size() >= limit_; }

  void clear() { r_.clear(); }

 private:
  std::vector<wire::AckRange> r_;  // highest first
  std::size_t limit_;
};

}  // namespace mirvak::session
