/*
 * Checks how SafeLogLine makes outside text fit for one log line: control bytes, backslashes and
 * non-ASCII bytes become visible escapes, and long text is cut with a note of its size.
 */
#include "server/log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::server {
namespace {

TEST(LogLineTest, EscapesWhatCouldForgeOrHideALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"session 1a2b: ended: closed by peer: bye", "session 1a2b: ended: closed by peer: bye"},
      {"reason\nsession ffff: new from 1.2.3.4", "reason\\nsession ffff: new from 1.2.3.4"},
      {"a\rb\tc\\d", "a\\rb\\tc\\\\d"},
      {std::string("nul\0esc\x1b[2J", 11), "nul\\x00esc\\x1b[2J"},
      {"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "\\xd8\\xb3\\xd9\\x84\\xd8\\xa7\\xd9\\x85"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeLogLine(in), want);
}

TEST(LogLineTest, CutsLongLinesOnAnEscapeBoundary) {
  const std::string big(65536, 'r');
  const std::string out = SafeLogLine("closed by peer: " + big);
  EXPECT_LE(out.size(), kMaxLogLine);
  // The prefix is 16 bytes, so the input is 16 + 65536 = 65552, and the note at the end is 17
  // characters long.
  EXPECT_EQ(out.rfind("... (65552 bytes)"), out.size() - 17);
  EXPECT_EQ(out.rfind("closed by peer: rrr", 0), 0u);
  // Escapes are never cut in half.
  for (std::size_t max : {20u, 21u, 22u, 23u, 30u, 31u}) {
    // Forty newlines escape to 80 characters, over each limit. Odd and even limits are both tried,
    // since a careless cut would leave a lone backslash and an odd length.
    const std::string cut = SafeLogLine(std::string(40, '\n'), max);
    EXPECT_LE(cut.size(), max);
    const std::string body = cut.substr(0, cut.find("..."));
    EXPECT_EQ(body.size() % 2, 0u) << cut;
    EXPECT_EQ(body.find_first_not_of("\\n"), std::string::npos) << cut;
  }
  // A line of exactly the maximum length is kept whole.
  EXPECT_EQ(SafeLogLine(std::string(kMaxLogLine, 'x')), std::string(kMaxLogLine, 'x'));
}

}  // namespace
}  // namespace mirvak::server
