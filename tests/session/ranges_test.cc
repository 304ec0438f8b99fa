#include "session/ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::session {
namespace {

using R = wire::AckRange;
using Ranges = std::vector<R>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Ranges rangesOf(const rangeSet& s) { return Ranges(s.ranges().begin(), s.ranges().end()); }

std::string show(const Ranges& rs) {
  std::ostringstream out;
  for (const R& r : rs) out << '[' << r.Lo << ',' << r.Hi << ']';
  return out.str();
}

// The structural rules every set must keep: ordered from the highest down, each range
// non-empty, and at least one number missing between neighbours.
void expectWellFormed(const rangeSet& s) {
  const auto r = s.ranges();
  for (std::size_t i = 0; i < r.size(); i++) {
    ASSERT_LE(r[i].Lo, r[i].Hi) << show(rangesOf(s));
    if (i > 0) {
      ASSERT_GT(r[i - 1].Lo, r[i].Hi + 1) << show(rangesOf(s));
    }
  }
}

struct AddCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> adds;
  Ranges want;  // highest first
};

TEST(RangeSet, AddMergesAndOrders) {
  const std::vector<AddCase> cases = {
      {"extend below", {{6, 9}, {5, 5}}, {{5, 9}}},
      {"new range above", {{6, 9}, {5, 5}, {11, 11}}, {{11, 11}, {5, 9}}},
      {"fill the gap", {{6, 9}, {5, 5}, {11, 11}, {10, 10}}, {{5, 11}}},
      {"touch from below", {{5, 9}, {1, 4}}, {{1, 9}}},
      {"touch from above", {{5, 9}, {10, 20}}, {{5, 20}}},
      {"between two", {{1, 2}, {9, 10}, {5, 5}}, {{9, 10}, {5, 5}, {1, 2}}},
      {"below all", {{5, 6}, {9, 10}, {1, 2}}, {{9, 10}, {5, 6}, {1, 2}}},
      {"inside one", {{5, 9}, {6, 7}}, {{5, 9}}},
      {"same again", {{5, 9}, {5, 9}}, {{5, 9}}},
      {"swallows several", {{1, 2}, {5, 6}, {9, 10}, {14, 15}, {3, 8}}, {{14, 15}, {1, 10}}},
      {"covers everything", {{1, 2}, {5, 6}, {9, 10}, {0, 100}}, {{0, 100}}},
      {"overlaps two partly", {{1, 4}, {8, 12}, {20, 30}, {3, 9}}, {{20, 30}, {1, 12}}},
      {"zero", {{0, 0}, {1, 1}}, {{0, 1}}},
      {"zero below", {{1, 1}, {0, 0}}, {{0, 1}}},
      {"top of the range space", {{kMax, kMax}, {kMax - 1, kMax - 1}}, {{kMax - 1, kMax}}},
      {"both ends", {{kMax, kMax}, {0, 0}}, {{kMax, kMax}, {0, 0}}},
      {"below the top", {{kMax, kMax}, {kMax - 2, kMax - 2}}, {{kMax, kMax}, {kMax - 2, kMax - 2}}},
      {"everything", {{0, kMax}, {5, 5}}, {{0, kMax}}},
      {"empty range adds nothing", {{5, 9}, {12, 11}}, {{5, 9}}},
  };
  for (const AddCase& c : cases) {
    rangeSet s;
    for (auto [lo, hi] : c.adds) s.add(lo, hi);
    EXPECT_EQ(rangesOf(s), c.want) << c.name << ": got " << show(rangesOf(s));
    expectWellFormed(s);
  }
}

TEST(RangeSet, ContainsFindAndBounds) {
  rangeSet s;
  EXPECT_EQ(s.lowestKept(), 0u);
  EXPECT_EQ(s.highest(), 0u);
  EXPECT_FALSE(s.contains(0));
  EXPECT_EQ(s.find(0), rangeSet::npos);

  s.add(20, 30);
  s.add(10, 12);
  s.add(3, 3);
  // Ranges: [20,30] [10,12] [3,3].
  const struct {
    std::uint64_t x;
    std::size_t idx;  // npos: not contained
  } cases[] = {
      {0, rangeSet::npos},
      {2, rangeSet::npos},
      {3, 2},
      {4, rangeSet::npos},
      {9, rangeSet::npos},
      {10, 1},
      {11, 1},
      {12, 1},
      {13, rangeSet::npos},
      {19, rangeSet::npos},
      {20, 0},
      {25, 0},
      {30, 0},
      {31, rangeSet::npos},
      {kMax, rangeSet::npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.find(c.x), c.idx) << c.x;
    EXPECT_EQ(s.contains(c.x), c.idx != rangeSet::npos) << c.x;
  }
  EXPECT_EQ(s.lowestKept(), 3u);
  EXPECT_EQ(s.highest(), 30u);
  EXPECT_FALSE(s.full());
}

// A set limited to 256 ranges, filled with the disjoint ranges {2}, {4}, ..., {512}.
rangeSet fullSet() {
  rangeSet s(256);
  for (std::uint64_t k = 1; k <= 256; k++) s.add(2 * k);
  return s;
}

TEST(RangeSet, LimitDropsTheLowest) {
  {
    rangeSet s = fullSet();
    ASSERT_EQ(s.size(), 256u);
    EXPECT_TRUE(s.full());
    // A 257th range below all others is left out.
    s.add(0);
    EXPECT_EQ(s.size(), 256u);
    EXPECT_FALSE(s.contains(0));
    EXPECT_EQ(s.lowestKept(), 2u);
    EXPECT_EQ(s.highest(), 512u);
  }
  {
    rangeSet s = fullSet();
    // Added above all others: the lowest range is dropped instead.
    s.add(600);
    EXPECT_EQ(s.size(), 256u);
    EXPECT_TRUE(s.contains(600));
    EXPECT_FALSE(s.contains(2));
    EXPECT_EQ(s.lowestKept(), 4u);
  }
  {
    rangeSet s = fullSet();
    // A number that joins two ranges shrinks the set; nothing is dropped.
    s.add(101);
    EXPECT_EQ(s.size(), 255u);
    EXPECT_EQ(s.lowestKept(), 2u);
    EXPECT_TRUE(s.contains(100) && s.contains(101) && s.contains(102));
  }
  {
    // With no limit nothing is ever dropped.
    rangeSet s;
    for (std::uint64_t k = 1; k <= 1000; k++) s.add(2 * k);
    s.add(0);
    EXPECT_EQ(s.size(), 1001u);
    EXPECT_EQ(s.limit(), 0u);
    EXPECT_FALSE(s.full());
    EXPECT_EQ(s.lowestKept(), 0u);
  }
}

// Random adds compared with a plain set of numbers: membership, the range structure and the
// dropping of the lowest ranges under a small limit.
TEST(RangeSet, MatchesReferenceModel) {
  std::mt19937_64 rng(7);
  for (std::size_t limit : {std::size_t{0}, std::size_t{3}, std::size_t{16}}) {
    rangeSet s(limit);
    std::set<std::uint64_t> model;
    for (int step = 0; step < 2000; step++) {
      const std::uint64_t lo = rng() % 400;
      const std::uint64_t hi = lo + rng() % 4;
      s.add(lo, hi);
      for (std::uint64_t x = lo; x <= hi; x++) model.insert(x);
      // Rebuild the reference ranges and apply the limit the same way.
      Ranges want;
      for (auto it = model.rbegin(); it != model.rend(); ++it) {
        if (!want.empty() && want.back().Lo == *it + 1) {
          want.back().Lo = *it;
        } else {
          want.push_back(R{*it, *it});
        }
      }
      if (limit != 0 && want.size() > limit) {
        want.resize(limit);
        model.erase(model.begin(), model.lower_bound(want.back().Lo));
      }
      ASSERT_EQ(rangesOf(s), want) << "limit " << limit << " step " << step;
      const std::uint64_t probe = rng() % 410;
      ASSERT_EQ(s.contains(probe), model.count(probe) == 1) << probe;
    }
    expectWellFormed(s);
  }
}

}  // namespace
}  // namespace mirvak::session
