// The engine's telemetry against a real mirvak-server in this process: its own collector in
// the data directory, the "crash" event of a previous run, "stats" events, uploads after a
// new session and after a report, and what happens without a collector.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/codec.h"
#include "base/json.h"
#include "crypto/key.h"
#include "engine_fixture.h"
#include "telemetry/crash.h"
#include "telemetry/records.h"

namespace mirvak::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-engtel-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Log lines, kept for the checks.
class Lines {
 public:
  base::LogFunc func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> starting(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The events the server kept in dir, opened with the log private key, upload by upload (the
// files' names are random: they are taken in the order they were written).
std::vector<base::json::Value> keptEvents(const std::string& dir, const crypto::Key& priv) {
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> byTime;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    byTime.emplace_back(e.last_write_time(), e.path().string());
  }
  std::sort(byTime.begin(), byTime.end());
  std::vector<std::string> files;
  for (const auto& [t, f] : byTime) files.push_back(f);
  std::vector<base::json::Value> out;
  for (const std::string& f : files) {
    const std::string data = readText(f);
    for (base::ByteView r : telemetry::SplitSegment(base::AsBytes(data)).records) {
      base::Result<std::string> text = telemetry::OpenRecord(r, priv);
      EXPECT_TRUE(text) << f;
      if (text) out.push_back(base::json::Parse(*text).value());
    }
  }
  return out;
}

const crypto::KeyPair& logKeys() {
  static const crypto::KeyPair k = *crypto::KeyPairFromPrivate(base::Bytes(32, 0x5a));
  return k;
}

TEST(EngineTelemetry, EventsAndReportsReachTheServersLogs) {
  TempDir data, kept;
  ServerThread srv;
  srv.Stop();
  srv.options().logsDir = kept.path();
  srv.Start();
  // The previous run crashed: 10,000 bytes of report.
  std::string report;
  for (int i = 0; report.size() < 10000; i++) report += "frame " + std::to_string(i) + " in main\n";
  report.resize(10000);
  std::ofstream(data / std::string(telemetry::kCrashFileName)) << report;

  Events ev;
  Lines log;
  Options o = TestOptions(TestConfig(srv.udp(), "udp"), ev);
  o.DataDir = data.path();
  o.LogPub = base::Base64URLEncode(logKeys().Public);
  o.Logf = log.func();
  o.timing.StatsEvery = 100ms;
  o.timing.StatsSpread = 0s;
  o.timing.UploadEvery = 1h;  // only a new session and the report upload here
  o.timing.UploadSpread = 0s;
  o.timing.UploadSettle = 100ms;
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Engine& e = **started;
  // The crash file is read once and emptied.
  EXPECT_EQ(readText(data / std::string(telemetry::kCrashFileName)), "");
  ASSERT_TRUE(ev.wait("session_up", 1));
  ASSERT_TRUE(WaitFor([&] { return log.starting("log upload: ").size() == 1; }));
  ASSERT_TRUE(ev.wait("stats", 2));
  e.Report("slow at home, see 10.1.2.3");
  ASSERT_TRUE(WaitFor([&] { return log.starting("log upload: ").size() == 2; }));
  e.Stop();
  for (const std::string& l : log.starting("log upload: ")) {
    EXPECT_TRUE(l.ends_with(" records")) << l;
  }
  EXPECT_TRUE(log.starting("logs off").empty());

  const std::vector<base::json::Value> events = keptEvents(kept.path(), logKeys().Private);
  std::vector<std::string> kinds;
  for (const auto& v : events) {
    EXPECT_TRUE(v.contains("t"));
    kinds.push_back(v["k"]);
  }
  // "start" and "crash" first (Start records them before any task runs), then the session's
  // events and "stats" as they came, the report among them.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], "start");
  EXPECT_EQ(kinds[1], "crash");
  const auto up = std::find(kinds.begin(), kinds.end(), "session_up");
  const auto rep = std::find(kinds.begin(), kinds.end(), "report");
  ASSERT_NE(up, kinds.end());
  ASSERT_NE(rep, kinds.end());
  EXPECT_LT(up, rep);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "report"), 1);
  EXPECT_EQ(events[0]["transports"], "udp");
  EXPECT_EQ(events[1]["stack"], report.substr(0, 6000));
  EXPECT_EQ(events[1]["state"], std::string(telemetry::kCrashState));
  EXPECT_EQ(events[static_cast<std::size_t>(rep - kinds.begin())]["note"],
            "slow at home, see [ip]");
  // The "stats" events carry the session's counters.
  bool sawStats = false;
  for (const auto& v : events) {
    if (v["k"] != "stats") continue;
    sawStats = true;
    EXPECT_TRUE(v.contains("sent") && v.contains("kb_up") && v.contains("path_rtt"))
        << base::json::Encode(v);
    EXPECT_FALSE(v.contains("state"));
    EXPECT_GE(v["goroutines"].get<int>(), 2);
  }
  EXPECT_TRUE(sawStats);
}

TEST(EngineTelemetry, StatsWhileDownAndNoCollector) {
  LoopThread loop;
  BlackHole hole(loop);
  Events ev;
  Options o = TestOptions(TestConfig(hole.addr(), "udp"), ev);
  o.timing.StatsEvery = 500ms;
  o.timing.StatsSpread = 0s;
  o.timing.SessionWait = 10ms;
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Engine& e = **started;
  ASSERT_TRUE(ev.wait("stats", 1));
  // Two failed opens right after an event, well before the next: "open_fail" 2, then 0.
  const std::size_t before = ev.named("stats").size();
  EXPECT_NE(EnginePeer::dial(e, "example.com:80"), "");
  EXPECT_NE(EnginePeer::dial(e, "example.com:80"), "");
  ASSERT_TRUE(ev.wait("stats", before + 2));
  e.Report("no collector");
  e.Stop();
  const std::vector<Events::Event> stats = ev.named("stats");
  for (const Events::Event& s : stats) {
    std::set<std::string> keys;
    for (const auto& [k, v] : s.fields) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"goroutines", "heap_mb", "open_fail", "state"}));
    EXPECT_EQ(s.fields.at("state"), "down");
  }
  EXPECT_EQ(stats[before].fields.at("open_fail"), 2);
  EXPECT_EQ(stats[before + 1].fields.at("open_fail"), 0);
  // Events still go to the options' function; without a data directory no crash capture.
  ASSERT_EQ(ev.named("report").size(), 1u);
  EXPECT_EQ(ev.named("report")[0].fields.at("note"), "no collector");
  EXPECT_TRUE(ev.named("crash").empty());
}

TEST(EngineTelemetry, AnUnusableLogKeyTurnsLogsOff) {
  TempDir data;
  LoopThread loop;
  BlackHole hole(loop);
  Events ev;
  Lines log;
  Options o = TestOptions(TestConfig(hole.addr(), "udp"), ev);
  o.DataDir = data.path();
  o.LogPub = "bad";
  o.Logf = log.func();
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  (*started)->Stop();
  EXPECT_EQ(log.starting("logs off"),
            std::vector<std::string>{"logs off: log key: key must be 32 bytes, got 2"});
  EXPECT_FALSE(std::filesystem::exists(data / "logs"));
  // Crash capture needs no collector: the hook's file is there, empty.
  EXPECT_EQ(std::filesystem::file_size(data / std::string(telemetry::kCrashFileName)), 0u);
}

}  // namespace
}  // namespace mirvak::core
