#include "base/strconv.h"

#include <gtest/gtest.h>

namespace mirvak::base {
namespace {

// Expected texts are what Go's strconv.Quote returns for the same bytes.
TEST(QuoteTest, MatchesGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: every offending byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // an encoded surrogate
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Printable Unicode is kept.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      // Non-printable runes as \u or \U.
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space is not printable in Go
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(StrconvTest, HexPrefixed) {
  EXPECT_EQ(HexPrefixed(0), "0x0");
  EXPECT_EQ(HexPrefixed(8), "0x8");
  EXPECT_EQ(HexPrefixed(255), "0xff");
  EXPECT_EQ(HexPrefixed(0xffffffffffffffffULL), "0xffffffffffffffff");
}

TEST(StrconvTest, RecordForms) {
  EXPECT_EQ(GoRecord({"a", "1", GoBool(true)}), "{a 1 true}");
  EXPECT_EQ(GoRecord({}), "{}");
  EXPECT_EQ(GoRecordFields({{"af", "2"}, {"ifname", "en0"}, {"gateway", "192.168.1.1"}}),
            "{af:2 ifname:en0 gateway:192.168.1.1}");
}

TEST(StrconvTest, DecodeRuneAndIsPrint) {
  EXPECT_EQ(DecodeRune("").size, 0u);
  DecodedRune d = DecodeRune("\xe2\x82\xac!");
  EXPECT_EQ(d.rune, 0x20ACu);
  EXPECT_EQ(d.size, 3u);
  d = DecodeRune("\xe0\x80\x80");  // overlong three-byte form
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.size, 1u);
  std::string s;
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);  // a surrogate cannot be encoded
  EXPECT_EQ(s, "\xf0\x9f\x98\x80\xef\xbf\xbd");
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_TRUE(IsPrint(0x4E00));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
}

}  // namespace
}  // namespace mirvak::base
