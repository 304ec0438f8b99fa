// The "stats" event's fields: differences against the previous event of the same session.
#include "telemetry/stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mirvak::telemetry {
namespace {

using namespace std::chrono_literals;

session::Stats counters(std::uint64_t sent, std::uint64_t bytesSent) {
  session::Stats s;
  s.PacketsSent = sent;
  s.PacketsLost = sent / 100;
  s.Resumes = 1;
  s.BytesSent = bytesSent;
  s.BytesRecv = bytesSent * 2;
  s.Paths = {{.ID = 0, .Label = "udp", .SmoothedRTT = 31900us},
             {.ID = 1, .Label = "tcp", .SmoothedRTT = 45ms},
             {.ID = 2, .Label = "udp", .SmoothedRTT = 12ms}};
  return s;
}

TEST(StatsTest, DifferencesAgainstThePreviousEventOfTheSameSession) {
  StatsBaseline b;
  const ProcessFacts facts{.goroutines = 9, .heapMB = 3, .openFail = 2};
  auto first = std::make_shared<int>(1);
  // The first event of a session reports its totals.
  Fields f = b.Next(facts, first, counters(500, 100000), 4);
  EXPECT_EQ(f, (Fields{{"goroutines", 9},
                       {"heap_mb", 3},
                       {"open_fail", 2},
                       {"path_rtt", Value::object({{"tcp", 45}, {"udp", 12}})},
                       {"sent", std::uint64_t{500}},
                       {"lost", std::uint64_t{5}},
                       {"resumes", std::uint64_t{1}},
                       {"kb_up", std::uint64_t{97}},
                       {"kb_down", std::uint64_t{195}},
                       {"streams", 4}}));
  // 1,000 packets and 5,000,000 bytes later: 1000 and 4882.
  f = b.Next(facts, first, counters(1500, 5100000), 2);
  EXPECT_EQ(f.at("sent"), 1000u);
  EXPECT_EQ(f.at("kb_up"), 4882u);
  EXPECT_EQ(f.at("resumes"), 0u);
  EXPECT_EQ(f.at("streams"), 2);

  // While reconnecting: the process's facts and "down" only; the baseline stays.
  f = b.Next(ProcessFacts{.goroutines = 0, .heapMB = 1, .openFail = 0}, nullptr, {}, 0);
  EXPECT_EQ(f, (Fields{{"goroutines", 1}, {"heap_mb", 1}, {"open_fail", 0}, {"state", "down"}}));
  f = b.Next(facts, first, counters(1600, 5100000), 2);
  EXPECT_EQ(f.at("sent"), 100u);

  // A new session: its totals, not a difference against the old one.
  auto second = std::make_shared<int>(2);
  f = b.Next(facts, second, counters(40, 2048), 1);
  EXPECT_EQ(f.at("sent"), 40u);
  EXPECT_EQ(f.at("kb_up"), 2u);
  // Also when the old session is gone and a new one took its place.
  first.reset();
  second.reset();
  auto third = std::make_shared<int>(3);
  f = b.Next(facts, third, counters(7, 0), 0);
  EXPECT_EQ(f.at("sent"), 7u);
}

TEST(StatsTest, ProcessFactsFollowThreadsAndHeap) {
  const ProcessFacts before = ReadProcessFacts(5);
  EXPECT_GE(before.goroutines, 1);
  EXPECT_EQ(before.openFail, 5);
  std::vector<std::uint8_t> big(80u << 20, 1);
  bool stop = false;
  std::mutex mu;
  std::condition_variable cv;
  std::thread t([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop; });
  });
  const ProcessFacts during = ReadProcessFacts(0);
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_GE(during.goroutines, before.goroutines + 1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps the heap figures to itself";
#endif
  EXPECT_GE(during.heapMB - before.heapMB, 70) << big[big.size() / 2];
}

}  // namespace
}  // namespace mirvak::telemetry
