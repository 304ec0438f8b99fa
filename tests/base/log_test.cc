#include "base/log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirvak::base {
namespace {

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
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(got[0], prefix)) << got[0];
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
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+\n$)");
  for (const std::string& l : got) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(LogToTest, EmptyFunctionDiscards) {
  std::string seen;
  LogFunc fn = [&](std::string_view line) { seen = line; };
  LogTo(fn, "path {} up", 2);
  EXPECT_EQ(seen, "path 2 up");
  LogTo(LogFunc{}, "dropped {}", 1);  // must not crash
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("cannot listen: address in use"), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot listen: address in use");
}

}  // namespace
}  // namespace mirvak::base
