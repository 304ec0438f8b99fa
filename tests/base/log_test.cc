#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace mirvak::base {
namespace {

// "YYYY/MM/DD hh:mm:ss " at the front of a line.
bool hasPrefixForm(std::string_view line) {
  constexpr std::string_view form = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); i++) {
    const bool ok = form[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == form[i];
    if (!ok) return false;
  }
  return true;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view full) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(full);
    });
  }
  void TearDown() override { SetLogSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrefixInLocalTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LogPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(LogPrefix(1798604850), "2026/12/30 04:27:30 ");
  setenv("TZ", "IRST-3:30", 1);  // Tehran's offset, no daylight saving
  tzset();
  EXPECT_EQ(LogPrefix(1798604850), "2026/12/30 07:57:30 ");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LogTest, LinesGetPrefixAndOneNewline) {
  Logf("direct route {} via {}: {}", "5.0.0.0/8", "{af:2}", "file exists");
  LogLine("already ended\n");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(hasPrefixForm(got[0])) << got[0];
  EXPECT_TRUE(hasPrefixForm(got[1])) << got[1];
  EXPECT_EQ(got[0].substr(20), "direct route 5.0.0.0/8 via {af:2}: file exists\n");
  EXPECT_EQ(got[1].substr(20), "already ended\n");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) Logf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 800u);
  // Every line whole: one prefix, one message, one newline at the end, nothing interleaved.
  std::vector<int> next(4, 0);
  for (const std::string& l : got) {
    ASSERT_TRUE(hasPrefixForm(l)) << l;
    const std::string_view msg = std::string_view(l).substr(20);
    ASSERT_EQ(msg.find('\n'), msg.size() - 1) << l;
    const int t = msg[7] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << l;
    EXPECT_EQ(msg, fmt::format("thread {} line {}\n", t, next[t])) << l;
    next[t]++;
  }
  EXPECT_EQ(next, std::vector<int>(4, 200));
}

TEST(LogToTest, EmptyFunctionDiscards) {
  std::string seen;
  LogFunc fn = [&](std::string_view line) { seen = line; };
  LogTo(fn, "path {} up", 2);
  EXPECT_EQ(seen, "path 2 up");
  LogTo(LogFunc{}, "dropped {}", 1);  // must not crash
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(
      Fatal("cannot listen: address in use"), ::testing::ExitedWithCode(1),
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot listen: address in use");
}

}  // namespace
}  // namespace mirvak::base
