// The ring behind the session's queues: order at both ends across growth and wrap-around.

#include "session/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace mirvak::session {
namespace {

// Drives a Ring and a std::deque with the same operations and compares them after each.
TEST(Ring, MatchesADequeThroughGrowthAndWrapAround) {
  Ring<std::unique_ptr<int>> r;
  std::deque<int> want;
  auto same = [&] {
    ASSERT_EQ(r.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++) ASSERT_EQ(*r[i], want[i]) << "at " << i;
  };
  int next = 0;
  // Patterns of (pushes at the back, pushes at the front, pops at the front) per step; the
  // counts cross the initial capacity of 8 and make the head wrap.
  const int steps[][3] = {{5, 0, 3}, {0, 4, 0}, {9, 3, 7}, {1, 20, 2}, {0, 0, 25}, {3, 3, 11}};
  for (const auto& s : steps) {
    for (int i = 0; i < s[0]; i++, next++) {
      r.push_back(std::make_unique<int>(next));
      want.push_back(next);
    }
    for (int i = 0; i < s[1]; i++, next++) {
      r.push_front(std::make_unique<int>(next));
      want.push_front(next);
    }
    for (int i = 0; i < s[2] && !want.empty(); i++) {
      ASSERT_EQ(*r.front(), want.front());
      r.pop_front();
      want.pop_front();
    }
    same();
  }
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace mirvak::session
