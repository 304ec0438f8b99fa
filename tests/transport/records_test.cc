#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/dialers.h"

namespace mirvak::transport {
namespace {

TEST(KindTest, StringNamesDatagramAndDefaultsToStream) {
  EXPECT_EQ(String(Kind::kStream), "stream");
  EXPECT_EQ(String(Kind::kDatagram), "datagram");
  EXPECT_EQ(String(static_cast<Kind>(7)), "stream");
  EXPECT_EQ(String(static_cast<Kind>(-1)), "stream");
}

TEST(UDPTest, FlowsDefaultsToThree) {
  EXPECT_EQ(UDP("192.0.2.1:443").Flows(), 3);
  EXPECT_EQ(UDP("192.0.2.1:443", "", 5).Flows(), 5);
  EXPECT_EQ(UDP("192.0.2.1:443", "", 1).Flows(), 1);
}

TEST(ParseShortIDTest, Table) {
  struct Case {
    std::string text;
    ShortIDBytes want;
    std::string err;  // empty: success
  };
  const std::vector<Case> cases = {
      {"", {0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"0123", {0x01, 0x23, 0, 0, 0, 0, 0, 0}, ""},
      {"ff", {0xff, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, ""},
      {"DEADBEEF", {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}, ""},
      {"abc", {}, "short ID \"abc\": want an even number of hex digits, at most 16"},
      {"0", {}, "short ID \"0\": want an even number of hex digits, at most 16"},
      {"0123456789abcdef01",
       {},
       "short ID \"0123456789abcdef01\": want an even number of hex digits, at most 16"},
      // Length is checked before the digits: an odd text of non-digits gets the length
      // message, with the text escaped as %q does.
      {"a\tb", {}, "short ID \"a\\tb\": want an even number of hex digits, at most 16"},
      {"0g", {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz", {}, "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseShortID(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace mirvak::transport
