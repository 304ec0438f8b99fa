/*
 * Checks the byte codecs: URL-safe Base64 without padding, hexadecimal, and variable-length
 * unsigned integers. Each test walks a table or a range of lengths and compares exact bytes or
 * exact error text, so the wording and the byte offsets of errors are part of what is fixed here.
 * The varint cases run one table through the appending writer, the buffer writer, the length
 * function and the reader, which have to agree with each other.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

namespace mirvak::base {
namespace {

// Copies the characters of s as raw bytes. A literal passed directly ends at its first zero byte,
// as the view's length is measured that way.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Test, EncodeRfc4648Vectors) {
  // RFC 4648 section 10, without padding.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64URLEncode(AsBytes(in)), want);
    Result<Bytes> back = Base64URLDecode(want);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, B(in));
  }
  // The URL-safe alphabet: 0xfb 0xff is "+/8" in the standard one.
  const Bytes urlBytes = {0xfb, 0xff};
  // The 16 bits split into 111110, 111111 and 1111 padded with two zeros, that is 62, 63 and 60,
  // which are '-', '_' and '8'.
  EXPECT_EQ(Base64URLEncode(urlBytes), "-_8");
}

// Results and error offsets as Go's base64.RawURLEncoding.DecodeString gives them.
TEST(Base64Test, DecodeLikeGo) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes
    std::string err;
  };
  // Line breaks are skipped but still count in the offsets: "Zm9vY" fails at 4, and with a newline
  // after it at 5. A last group of one character fails because its 6 bits cannot fill a byte.
  // Padding and the standard alphabet's '+' and '/' are refused.
  const Case cases[] = {
      {"Zm9vYmFy", "foobar", ""},
      {"Zm9v\nYmFy", "foobar", ""},
      {"Zm9\r\nv", "foo", ""},
      {"Zh", "f", ""},  // unused trailing bits are ignored
      {"-_8", "\xfb\xff", ""},
      {"Zg==", "", "illegal base64 data at input byte 2"},
      {"Z", "", "illegal base64 data at input byte 0"},
      {"Zm9vY", "", "illegal base64 data at input byte 4"},
      {"Zm9vY\n", "", "illegal base64 data at input byte 5"},
      {"Zm+v", "", "illegal base64 data at input byte 2"},
      {"Zm/v", "", "illegal base64 data at input byte 2"},
      {"Zm 9v", "", "illegal base64 data at input byte 2"},
      {"Zm9vYmFy\xff", "", "illegal base64 data at input byte 8"},
  };
  for (const Case& c : cases) {
    Result<Bytes> r = Base64URLDecode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, B(c.want)) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

TEST(Base64Test, RoundTripAllLengths) {
  Bytes data;
  for (int n = 0; n < 70; n++) {
    std::string text = Base64URLEncode(data);
    // Four characters per three bytes, rounded up: 1 byte gives 6 / 3 = 2, 2 bytes give 10 / 3 =
    // 3, and 3 bytes give 14 / 3 = 4.
    EXPECT_EQ(text.size(), (data.size() * 4 + 2) / 3);
    Result<Bytes> back = Base64URLDecode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    // The data grows after the check, so lengths 0 to 69 are covered. The cast wraps: n = 7 gives
    // 270, stored as 14.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(HexTest, EncodeDecode) {
  const Bytes data = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(HexEncode(data), "0001abff");
  Result<Bytes> r = HexDecode("0001ABff");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, data);
  r = HexDecode("");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(HexTest, ErrorsLikeGo) {
  // An invalid byte is reported even when the length is odd too. Bytes from 0x80 up are named as
  // the code point of the same number, so 0xe9 prints as U+00E9, and unprintable ones get no
  // quoted character. The split literals keep the '0' out of the hex escape before it.
  const std::pair<std::string, std::string> cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"a g0", "encoding/hex: invalid byte: U+0020 ' '"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},  // checked before the length
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string("\x00"
                   "0",
                   2),
       "encoding/hex: invalid byte: U+0000"},
      {"0\x80", "encoding/hex: invalid byte: U+0080"},
      {"\xe9"
       "0",
       "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& [in, want] : cases) {
    Result<Bytes> r = HexDecode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(VarintTest, Encodings) {
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {1ULL << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {~0ULL, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& [v, want] : cases) {
    // The byte already in the buffer shows that AppendUvarint adds to the end; the comparison
    // starts one past it.
    Bytes out = {0xee};
    AppendUvarint(out, v);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), want) << v;
    EXPECT_EQ(UvarintLen(v), want.size());
    std::uint8_t buf[kMaxUvarintLen + 1];
    ASSERT_EQ(PutUvarint(buf, v), want.size());
    EXPECT_EQ(Bytes(buf, buf + want.size()), want);
    Bytes withTail = want;
    // With a byte following, the reader must stop at the first byte whose top bit is clear. For
    // 300 that is 0xac (44 plus the continuation bit), then 0x02 (2 times 128), so used is 2.
    withTail.push_back(0x55);
    std::size_t used = 0;
    auto got = ReadUvarint(withTail, used);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, v);
    EXPECT_EQ(used, want.size());
  }
}

TEST(VarintTest, ReadRejectsCutOffAndOverflow) {
  // Nine bytes carry 63 bits, so the tenth may only be 0 or 1.
  const Bytes bad[] = {
      {},
      {0x80},
      {0xff, 0xff},
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},        // 65th bit
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // 11 bytes
  };
  for (const Bytes& b : bad) {
    std::size_t used = 99;
    EXPECT_FALSE(ReadUvarint(b, used).has_value());
  }
  // A non-minimal encoding is read as its value.
  std::size_t used = 0;
  const Bytes padded = {0x80, 0x00};
  EXPECT_EQ(ReadUvarint(padded, used), 0u);
  EXPECT_EQ(used, 2u);
}

}  // namespace
}  // namespace mirvak::base
