// Crash capture: a child process that fails leaves its report in the crash file, and the
// next start turns the report into one "crash" event and empties the file.
#include "telemetry/crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "base/json.h"
#include "telemetry/collector.h"
#include "testing.h"

extern char** environ;

namespace mirvak::telemetry {
namespace {

using testing::LogKey;
using testing::OpenedRecords;
using testing::TempDir;

// Runs the crash child with mode on dataDir, its standard error into errPath; returns the
// wait status.
int runChild(const std::string& mode, const std::string& dataDir, const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string prog = MIRVAK_CRASH_CHILD;
  std::vector<char*> argv = {const_cast<char*>(prog.c_str()), const_cast<char*>(mode.c_str()),
                             const_cast<char*>(dataDir.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string readText(const std::string& path) {
  const base::Bytes b = testing::ReadBytes(path);
  return std::string(base::AsText(b));
}

TEST(CrashTest, AFailingChildLeavesItsMessageAndStack) {
  struct Case {
    const char* mode;
    int signal;
    std::string message;
    const char* function;  // a frame of the failing thread
    const char* thread;
  } cases[] = {
      {"segv", SIGSEGV, "fatal signal SIGSEGV: segmentation violation code=1 addr=0x0\n",
       "crashByNullPointer", ""},
      {"abort", SIGABRT, "fatal signal SIGABRT: abort code=", "crashByAbort", ""},
      {"throw", SIGABRT,
       "terminate called after an uncaught exception of type std::runtime_error: boom from a "
       "worker\n",
       "throwFromWorker", " (worker) stack:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    TempDir dir;
    const int status = runChild(k.mode, dir.path(), dir / "stderr");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), k.signal);
    const std::string report = readText(dir / std::string(kCrashFileName));
    // The message first, then the thread and its frames.
    EXPECT_EQ(report.rfind(k.message, 0), 0u) << report;
    EXPECT_NE(report.find("\nthread "), std::string::npos) << report;
    EXPECT_NE(report.find(k.thread), std::string::npos) << report;
    EXPECT_NE(report.find(k.function), std::string::npos) << report;
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(\n[^\n]*\[0x[0-9a-f]+\]\n)"))) << report;
    // Only one report, even though std::terminate ends in abort().
    EXPECT_EQ(report.find("fatal signal SIGABRT", 1), std::string::npos) << report;
    // The same report on standard error.
    EXPECT_NE(readText(dir / "stderr").find(k.message), std::string::npos);

    // The next start makes it one "crash" event and empties the file.
    const LogKey key;
    auto c = Collector::Open(dir / "next", key.pub).value();
    c->SetEnabled(true);
    CatchCrashes(dir.path(), c.get());
    const std::vector<std::string> events = OpenedRecords(c->logsDir(), key.priv);
    ASSERT_EQ(events.size(), 1u);
    const base::json::Value ev = base::json::Parse(events[0]).value();
    EXPECT_EQ(ev["k"], "crash");
    EXPECT_EQ(ev["state"], std::string(kCrashState));
    EXPECT_EQ(ev["stack"].get<std::string>().rfind(k.message, 0), 0u);
    EXPECT_EQ(readText(dir / std::string(kCrashFileName)), "");
  }
}

TEST(CrashTest, TheNextStartReportsTheFirst6000BytesOnce) {
  TempDir dir;
  const LogKey key;
  auto c = Collector::Open(dir.path(), key.pub).value();
  c->SetEnabled(true);
  std::string report;
  for (int i = 0; report.size() < 10000; i++) report += "frame " + std::to_string(i) + " in main\n";
  report.resize(10000);
  const std::string path = dir / std::string(kCrashFileName);
  testing::WriteBytes(path, base::AsBytes(report));
  EXPECT_EQ(ReadCrashReport(path), report.substr(0, kCrashReportBytes));

  CatchCrashes(dir.path(), c.get());
  std::vector<std::string> events = OpenedRecords(c->logsDir(), key.priv);
  ASSERT_EQ(events.size(), 1u);
  base::json::Value ev = base::json::Parse(events[0]).value();
  EXPECT_EQ(ev["stack"], report.substr(0, 6000));
  EXPECT_EQ(ev["state"], std::string(kCrashState));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // A second start finds nothing to report.
  CatchCrashes(dir.path(), c.get());
  EXPECT_EQ(OpenedRecords(c->logsDir(), key.priv).size(), 1u);
}

TEST(CrashTest, NoDataDirectoryNoHookAndNoEvent) {
  TempDir dir;
  const LogKey key;
  auto c = Collector::Open(dir.path(), key.pub).value();
  c->SetEnabled(true);
  CatchCrashes("", c.get());
  EXPECT_TRUE(OpenedRecords(c->logsDir(), key.priv).empty());
  EXPECT_FALSE(std::filesystem::exists("/" + std::string(kCrashFileName)));
  // A missing crash file: no event, and an empty file for the hook.
  CatchCrashes(dir.path(), c.get());
  EXPECT_TRUE(OpenedRecords(c->logsDir(), key.priv).empty());
  EXPECT_EQ(std::filesystem::file_size(dir / std::string(kCrashFileName)), 0u);
  EXPECT_EQ(ReadCrashReport(dir / "missing"), "");
}

}  // namespace
}  // namespace mirvak::telemetry
