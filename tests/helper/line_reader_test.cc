#include "helper/line_reader.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace mirvak::helper {
namespace {

using State = LineReader::State;

struct Case {
  const char* name;
  std::size_t max;
  std::vector<std::string> chunks;
  State state;       // after the last chunk
  std::string line;  // kept bytes
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(LineReaderCases, Collects) {
  const Case& c = GetParam();
  LineReader r(c.max);
  State st = State::kReading;
  for (const auto& ch : c.chunks) st = r.Feed(ch);
  EXPECT_EQ(st, c.state);
  EXPECT_EQ(r.state(), c.state);
  EXPECT_EQ(r.line(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, LineReaderCases,
    ::testing::Values(
        Case{"one_chunk", 100, {"{}\n"}, State::kLine, "{}\n"},
        Case{"rest_dropped", 100, {"{}\nmore\n"}, State::kLine, "{}\n"},
        Case{"split", 100, {"{\"op\"", ":\"x\"", "}\n", "ignored"}, State::kLine, "{\"op\":\"x\"}\n"},
        Case{"no_newline_yet", 100, {"{\"op\"", ":1"}, State::kReading, "{\"op\":1"},
        Case{"newline_only", 100, {"\n"}, State::kLine, "\n"},
        Case{"exactly_max", 4, {"abc\n"}, State::kLine, "abc\n"},
        Case{"exactly_max_split", 4, {"ab", "c", "\nx"}, State::kLine, "abc\n"},
        Case{"newline_one_past_max", 4, {"abcd\n"}, State::kTooLong, ""},
        Case{"max_without_newline", 4, {"ab", "cd"}, State::kTooLong, ""},
        Case{"too_long_is_final", 4, {"abcde", "\n"}, State::kTooLong, ""},
        Case{"line_is_final", 10, {"a\n", "bbbbbbbbbbbbbbbbbbbbbbbb"}, State::kLine, "a\n"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(LineReader, HoldsNoMoreThanItsCap) {
  // A client streaming without a newline: the reader stops at the cap, whatever follows.
  LineReader r(1 << 20);
  std::string chunk(4096, 'a');
  std::size_t fed = 0;
  while (r.Feed(chunk) == State::kReading) {
    fed += chunk.size();
    ASSERT_LE(r.line().size(), std::size_t{1} << 20);
  }
  EXPECT_EQ(r.state(), State::kTooLong);
  EXPECT_EQ(fed, (std::size_t{1} << 20) - 4096);
  EXPECT_TRUE(r.line().empty());
}

}  // namespace
}  // namespace mirvak::helper
