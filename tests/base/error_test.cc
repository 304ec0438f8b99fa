/*
 * Checks errors that can be wrapped, joined and searched by identity, and the Result type that
 * holds either a value or such an error. Wrapping puts a prefix before the text, while Is still
 * finds the original underneath.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace mirvak::base {
namespace {

const Error kSentinel = Error::New("session closed");

TEST(ErrorTest, NoErrorIsFalse) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, kSentinel));
}

TEST(ErrorTest, IsSeesThroughWrappingAndJoins) {
  Error wrapped = Wrapf("stream", kSentinel);
  EXPECT_EQ(wrapped.Message(), "stream: session closed");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  Error twice = Wrapf("outer", wrapped);
  EXPECT_TRUE(Is(twice, kSentinel));
  EXPECT_TRUE(Is(twice, wrapped));
  // Same text, other identity.
  EXPECT_FALSE(Is(Error::New("session closed"), kSentinel));

  // The empty error in the middle adds neither text nor a blank line. A join of nothing but empty
  // errors is itself no error.
  Error joined = Error::Join({Error::New("udp: refused"), Error(), twice});
  EXPECT_EQ(joined.Message(), "udp: refused\nouter: stream: session closed");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(ResultTest, ValueOrError) {
  Result<int> r = 5;
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  Result<int> bad = Error::New("bad");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad");
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
}

}  // namespace
}  // namespace mirvak::base
