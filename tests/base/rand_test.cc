#include "base/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace mirvak::base {
namespace {

TEST(RandTest, SecureRandomFillsDistinctBuffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  SecureRandom(a);
  SecureRandom(b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](std::uint8_t x) { return x != 0; }));
  SecureRandom(MutableByteView{});  // empty is fine
}

TEST(RandTest, RandomUnitIsInHalfOpenUnitInterval) {
  double sum = 0, lo = 1, hi = 0;
  const int n = 20000;
  for (int i = 0; i < n; i++) {
    const double u = RandomUnit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    sum += u;
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  // Far outside any plausible deviation of a uniform source (standard error ~0.002).
  EXPECT_NEAR(sum / n, 0.5, 0.02);
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

}  // namespace
}  // namespace mirvak::base
