#include "wire/reader.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace mirvak::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Reader, Uvarint) {
  struct Case {
    Bytes in;
    std::uint64_t want;
    bool ok;
    std::size_t left;  // bytes left after the read
  };
  const Case cases[] = {
      {{0x00}, 0, true, 0},
      {{0x7f, 0x55}, 127, true, 1},
      {{0xac, 0x02}, 300, true, 0},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       std::numeric_limits<std::uint64_t>::max(), true, 0},
      // A 10-byte varint whose last byte is above 1 overflows.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, 0, false, 0},
      // Eleven bytes: the 10th still has its continuation bit.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, false, 0},
      // Input ends inside the varint.
      {{0x80, 0x80}, 0, false, 0},
      {{}, 0, false, 0},
  };
  for (const Case& c : cases) {
    reader r(c.in);
    EXPECT_EQ(r.uvarint(), c.want);
    EXPECT_EQ(r.failed(), !c.ok);
    EXPECT_EQ(r.rest().size(), c.left);
  }
}

TEST(Reader, FailureIsStickyAndEmptiesTheCursor) {
  // A byte string whose length runs past the end, followed by bytes that would read fine.
  const Bytes in = {0x05, 0x61, 0x62};
  reader r(in);
  EXPECT_TRUE(r.bytes().empty());
  EXPECT_TRUE(r.failed());
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.byte(), 0);
  EXPECT_EQ(r.uvarint(), 0u);
  EXPECT_TRUE(r.failed());
}

TEST(Reader, BytesPointIntoTheInput) {
  const Bytes in = {0x02, 0x61, 0x62, 0x07};
  reader r(in);
  const base::ByteView b = r.bytes();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.data(), in.data() + 1);
  EXPECT_EQ(r.byte(), 0x07);
  EXPECT_FALSE(r.failed());
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace mirvak::wire
