// A daemon killed while its DNS override is in force: the next start puts the user's
// settings back. The first daemon runs in a forked child (so it can be killed outright), the
// second in this process, or as the installed program when it has been built.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "helper/daemon.h"
#include "helper/helper.h"
#include "platform/dns.h"
#include "platform/fake_command_runner.h"
#include "socket_client.h"

namespace mirvak::helper {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStatus = "{\"op\":\"status\"}\n";
constexpr const char* kOffStatusAnswer =
    "{\"kill\":false,\"status\":{\"state\":\"off\",\"since\":0,\"name\":\"\",\"paths\":null,"
    "\"up\":0,\"down\":0},\"v\":\"0.7.0\"}\n";
const std::string kOriginal =
    "# managed by hand\nsearch example.test\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
    "options rotate\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the daemon at `path` answers a status request.
bool waitServing(const std::string& path) {
  for (int i = 0; i < 200; i++) {
    if (testing::Ask(path, kStatus, false, 1000).answer == kOffStatusAnswer) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class CrashRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the socket belongs to another uid";
    char tmpl[] = "/tmp/mvc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    opts.uid = 4242;
    opts.socketPath = dir + "/h.sock";
    opts.dataDir = dir + "/data";
    opts.resolvConf = dir + "/resolv.conf";
    opts.runner = std::make_shared<platform::FakeCommandRunner>();
    opts.logf = [](std::string_view) {};
    std::ofstream(opts.resolvConf, std::ios::binary) << kOriginal;
    saved = opts.dataDir + "/" + platform::kSavedDNSFile;
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Runs a daemon in a child that puts the override in force (as a tunnel start does) and
  // then serves; kills it with SIGKILL once it answers.
  void crashWithOverride() {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Daemon d(opts);
      if (d.Start()) ::_exit(2);
      if (platform::setDNS(*d.helper().deps().dns, saved, {})) ::_exit(3);
      (void)d.Run();
      ::_exit(4);
    }
    bool serving = waitServing(opts.socketPath);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(serving) << "child daemon never answered; status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Left behind: the override and the saved settings.
    ASSERT_EQ(readFile(opts.resolvConf),
              "# managed by hand\nsearch example.test\nnameserver 1.1.1.1\noptions rotate\n");
    ASSERT_TRUE(std::filesystem::exists(saved));
    ASSERT_TRUE(std::filesystem::exists(opts.socketPath));  // the stale socket file, too
  }

  std::string dir, saved;
  Options opts;
};

TEST_F(CrashRestoreTest, NextStartRestoresTheOverriddenSettings) {
  crashWithOverride();
  Daemon next(opts);
  ASSERT_FALSE(next.Start());
  std::thread loop([&] { (void)next.Run(); });
  EXPECT_EQ(readFile(opts.resolvConf), kOriginal);
  EXPECT_FALSE(std::filesystem::exists(saved));
  EXPECT_EQ(testing::Ask(opts.socketPath, kStatus).answer, kOffStatusAnswer);
  next.Stop();
  loop.join();
}

TEST_F(CrashRestoreTest, InstalledProgramRestoresAtStart) {
  const std::string exe = MIRVAK_BINARY_DIR "/apps/mirvak-mac-helper/mirvak-mac-helper";
  if (::access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << "mirvak-mac-helper is not built";
  crashWithOverride();
  std::string log = dir + "/log";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("MIRVAK_HELPER_SOCKET", opts.socketPath.c_str(), 1);
    ::setenv("MIRVAK_DATA_DIR", opts.dataDir.c_str(), 1);
    ::setenv("MIRVAK_RESOLV_CONF", opts.resolvConf.c_str(), 1);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::execl(exe.c_str(), exe.c_str(), "serve", "-user", "4242", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool serving = waitServing(opts.socketPath);
  std::string restored = readFile(opts.resolvConf);
  bool savedGone = !std::filesystem::exists(saved);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(serving) << readFile(log);
  EXPECT_EQ(restored, kOriginal);
  EXPECT_TRUE(savedGone);
  // Its one start line, behind the log's date and time.
  std::string line = readFile(log);
  EXPECT_NE(line.find("mirvak-mac-helper 0.7.0 on " + opts.socketPath + " for uid 4242\n"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace mirvak::helper
