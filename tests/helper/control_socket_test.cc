// The daemon on a real control socket, in this process: access rule, framing, deadline,
// limits and the start-up steps. Needs root (the socket is given to another uid, and the
// credential cases connect as other users); skipped otherwise.

#include <fcntl.h>
#include <sched.h>
#include <net/if.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/daemon.h"
#include "helper/helper.h"
#include "platform/dns.h"
#include "platform/fake_command_runner.h"
#include "platform/files.h"
#include "socket_client.h"
#include "transport/protect.h"

namespace mirvak::helper {
namespace {

using namespace std::chrono_literals;
using testing::Ask;
using testing::AskAs;
using testing::ConnectUnix;
using testing::ReadUntilClosed;
using testing::SendAll;

constexpr int kPermitted = 4242;    // the desktop user the daemon serves
constexpr uid_t kStranger = 65534;  // a third user

constexpr const char* kStatus = "{\"op\":\"status\"}\n";
constexpr const char* kOffStatusAnswer =
    "{\"kill\":false,\"status\":{\"state\":\"off\",\"since\":0,\"name\":\"\",\"paths\":null,"
    "\"up\":0,\"down\":0},\"v\":\"0.7.0\"}\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the socket belongs to another uid";
    char tmpl[] = "/tmp/mvd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);  // other users must reach the socket inside
    opts.uid = kPermitted;
    opts.socketPath = dir + "/h.sock";
    opts.dataDir = dir + "/data/Mirvak";
    opts.resolvConf = dir + "/resolv.conf";
    opts.runner = runner;
    opts.logf = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    };
    writeFile(opts.resolvConf, "nameserver 192.0.2.53\n");
  }

  void TearDown() override {
    stopDaemon();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Starts the daemon in this process and serves on a thread of its own.
  void startDaemon() {
    daemon = std::make_unique<Daemon>(opts);
    base::Error err = daemon->Start();
    ASSERT_FALSE(err) << err.Message();
    loop = std::thread([this] {
      loopTid = static_cast<pid_t>(::gettid());
      runErr = daemon->Run();
    });
    while (loopTid.load() == 0) std::this_thread::yield();
  }
  // How many times the serving thread has been scheduled so far (its wake-ups).
  std::uint64_t loopRuns() {
    std::ifstream in("/proc/self/task/" + std::to_string(loopTid.load()) + "/schedstat");
    std::uint64_t run = 0, wait = 0, n = 0;
    in >> run >> wait >> n;
    return n;
  }
  void stopDaemon() {
    if (daemon) daemon->Stop();
    if (loop.joinable()) loop.join();
    EXPECT_FALSE(runErr) << runErr.Message();
    daemon.reset();
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu);
    return logs;
  }

  std::string dir;
  Options opts;
  std::shared_ptr<platform::FakeCommandRunner> runner =
      std::make_shared<platform::FakeCommandRunner>();
  std::unique_ptr<Daemon> daemon;
  std::thread loop;
  std::atomic<pid_t> loopTid{0};
  base::Error runErr;
  std::mutex logMu;
  std::vector<std::string> logs;
};

TEST_F(DaemonTest, SocketBelongsToThePermittedUserAndLogsItsStart) {
  startDaemon();
  struct stat st {};
  ASSERT_EQ(::stat(opts.socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kPermitted));
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(logLines(), std::vector<std::string>{"mirvak-mac-helper 0.7.0 on " + opts.socketPath +
                                                 " for uid 4242"});
  // With the file's own mode a third user cannot even connect.
  EXPECT_EQ(AskAs(kStranger, opts.socketPath, kStatus).connectErr, EACCES);
}

TEST_F(DaemonTest, ServesThePermittedUserAndRootOnly) {
  startDaemon();
  // Open the file to everyone so that the credential check itself is what refuses.
  ASSERT_EQ(::chmod(opts.socketPath.c_str(), 0666), 0);

  auto root = Ask(opts.socketPath, kStatus);
  EXPECT_TRUE(root.closed);
  EXPECT_EQ(root.answer, kOffStatusAnswer);

  auto user = AskAs(kPermitted, opts.socketPath, kStatus);
  EXPECT_EQ(user.connectErr, 0);
  EXPECT_TRUE(user.closed);
  EXPECT_EQ(user.answer, kOffStatusAnswer);

  // A valid request from a third user: closed without a byte of answer.
  auto stranger = AskAs(kStranger, opts.socketPath, kStatus);
  EXPECT_EQ(stranger.connectErr, 0);
  EXPECT_TRUE(stranger.closed);
  EXPECT_EQ(stranger.answer, "");
}

struct FramingCase {
  const char* name;
  std::string request;
  bool halfClose;
  std::string answer;
};

// Test names show the case's name, not its bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class DaemonFraming : public DaemonTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(DaemonFraming, AnswersOneLine) {
  startDaemon();
  const FramingCase& c = GetParam();
  auto ex = Ask(opts.socketPath, c.request, c.halfClose);
  EXPECT_TRUE(ex.closed) << "the daemon must close after its answer";
  EXPECT_EQ(ex.answer, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DaemonFraming,
    ::testing::Values(
        FramingCase{"status", kStatus, false, kOffStatusAnswer},
        FramingCase{"no_final_newline_then_half_close", "{\"op\":\"status\"}", true,
                    kOffStatusAnswer},
        FramingCase{"member_names_in_capitals", "{\"OP\":\"status\"}\n", false, kOffStatusAnswer},
        FramingCase{"only_the_first_line", std::string(kStatus) + "{\"op\":\"stop\"}\n", false,
                    kOffStatusAnswer},
        FramingCase{"stop", "{\"op\":\"stop\"}\n", false, "{}\n"},
        FramingCase{"op_matched_with_case", "{\"op\":\"Stop\"}\n", false,
                    "{\"err\":\"unknown op \\\"Stop\\\"\"}\n"},
        FramingCase{"invalid_json_gets_only_err", "{\"op\":\"status\",\n", false,
                    "{\"err\":\"unexpected end of JSON input\"}\n"},
        FramingCase{"garbage_then_half_close", std::string("\xff\x00\x01", 3), true,
                    "{\"err\":\"invalid character 'ÿ' looking for beginning of value\"}\n"},
        FramingCase{"long_line_under_the_cap",
                    "{\"op\":\"status\",\"note\":\"" + std::string(200000, 'n') + "\"}\n", false,
                    kOffStatusAnswer}),
    [](const ::testing::TestParamInfo<FramingCase>& i) { return std::string(i.param.name); });

TEST_F(DaemonTest, ClientThatSendsNothingGetsNoAnswer) {
  startDaemon();
  // Half-closed at once: end of stream with no bytes.
  auto ex = Ask(opts.socketPath, "", /*halfClose=*/true);
  EXPECT_TRUE(ex.closed);
  EXPECT_EQ(ex.answer, "");
}

TEST_F(DaemonTest, SilentClientIsDroppedAtTheDeadline) {
  opts.deadline = 700ms;
  startDaemon();
  struct Client {
    const char* name;
    std::string sent;  // then silence, the write side left open
  };
  for (const Client& c : {Client{"silent", ""}, Client{"partial", "{\"op\":\"sta"}}) {
    SCOPED_TRACE(c.name);
    int fd = ConnectUnix(opts.socketPath.c_str());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.sent.data(), c.sent.size());
    char buf[256];
    // Still open well before the deadline...
    auto early = ReadUntilClosed(fd, buf, sizeof buf, 150);
    EXPECT_FALSE(early.closed);
    // ...and closed, without a byte, after it.
    auto late = ReadUntilClosed(fd, buf, sizeof buf, 5000);
    EXPECT_TRUE(late.closed);
    EXPECT_EQ(late.n, 0u);
    ::close(fd);
  }
}

// A connection that was served leaves nothing behind on the loop: its deadline, cancelled
// at the close, does not wake the daemon when it passes (an idle daemon sleeps until the
// next request).
TEST_F(DaemonTest, AServedConnectionsDeadlineDoesNotWakeTheDaemonLater) {
  opts.deadline = 300ms;
  startDaemon();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto ex = Ask(opts.socketPath, kStatus, false);
    ASSERT_EQ(ex.answer, kOffStatusAnswer);
    std::this_thread::sleep_for(50ms);  // the close after the answer
    const std::uint64_t before = loopRuns();
    std::this_thread::sleep_for(600ms);  // past the deadline
    EXPECT_EQ(loopRuns(), before) << "woken while idle";
  }
  // A client that stays silent is still dropped at its deadline.
  int fd = ConnectUnix(opts.socketPath.c_str());
  ASSERT_GE(fd, 0);
  char buf[64];
  auto late = ReadUntilClosed(fd, buf, sizeof buf, 3000);
  EXPECT_TRUE(late.closed);
  ::close(fd);
}

TEST_F(DaemonTest, DefaultDeadlineIsThirtySeconds) {
  EXPECT_EQ(Options{}.deadline, std::chrono::seconds(30));
  EXPECT_EQ(DefaultOptions(1, [](const char*) -> const char* { return nullptr; }).deadline,
            std::chrono::seconds(30));
}

TEST_F(DaemonTest, StaleSocketFileIsReplaced) {
  enum class Kind { kSocket, kPlainFile, kEmptyDirectory, kDanglingLink };
  struct Stale {
    const char* name;
    Kind kind;
  };
  for (const Stale& s :
       {Stale{"socket_of_a_crashed_run", Kind::kSocket}, Stale{"plain_file", Kind::kPlainFile},
        Stale{"empty_directory", Kind::kEmptyDirectory},
        Stale{"dangling_link", Kind::kDanglingLink}}) {
    SCOPED_TRACE(s.name);
    ::remove(opts.socketPath.c_str());  // the socket of the previous round
    switch (s.kind) {
      case Kind::kSocket: {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, opts.socketPath.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // the file stays, nobody listens
        ASSERT_EQ(Ask(opts.socketPath, kStatus).connectErr, ECONNREFUSED);
        break;
      }
      case Kind::kPlainFile:
        writeFile(opts.socketPath, "junk");
        ASSERT_EQ(readFile(opts.socketPath), "junk");
        break;
      case Kind::kEmptyDirectory:
        ASSERT_EQ(::mkdir(opts.socketPath.c_str(), 0700), 0);
        break;
      case Kind::kDanglingLink:
        ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), opts.socketPath.c_str()), 0);
        break;
    }
    startDaemon();
    EXPECT_EQ(Ask(opts.socketPath, kStatus).answer, kOffStatusAnswer);
    struct stat st {};
    ASSERT_EQ(::lstat(opts.socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    stopDaemon();
  }
}

TEST_F(DaemonTest, ASecondDaemonLeavesTheFirstOneItsSocket) {
  startDaemon();
  Daemon second(opts);
  base::Error err = second.Start();
  EXPECT_EQ(err.Message(), "another daemon is serving " + opts.socketPath);
  // The first one still owns the path and answers on it.
  EXPECT_EQ(Ask(opts.socketPath, kStatus).answer, kOffStatusAnswer);
}

TEST_F(DaemonTest, MegabytesWithoutNewlineGetAnErrorAndOthersAreServed) {
  startDaemon();
  int flood = ConnectUnix(opts.socketPath.c_str());
  ASSERT_GE(flood, 0);
  std::atomic<std::size_t> sent{0};
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 64; i++) {  // 4 MiB, far past the 1 MiB cap
      std::size_t n = SendAll(flood, chunk.data(), chunk.size());
      sent += n;
      if (n < chunk.size()) break;  // the daemon closed
    }
  });
  // Others are answered while the flood goes on.
  for (int i = 0; i < 5; i++) EXPECT_EQ(Ask(opts.socketPath, kStatus).answer, kOffStatusAnswer);
  writer.join();
  char buf[512];
  auto r = ReadUntilClosed(flood, buf, sizeof buf, 5000);
  ::close(flood);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(std::string(buf, r.n), "{\"err\":\"request line longer than 1048576 bytes\"}\n");
  // The daemon stopped taking bytes at the cap: the writer was cut off well before 4 MiB.
  EXPECT_LT(sent.load(), std::size_t{4} << 20);
  EXPECT_EQ(Ask(opts.socketPath, kStatus).answer, kOffStatusAnswer);
}

TEST_F(DaemonTest, HundredsOfIdleConnectionsDoNotBlockOthers) {
  startDaemon();
  std::vector<int> idle;
  for (int i = 0; i < 300; i++) {
    int fd = ConnectUnix(opts.socketPath.c_str());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  auto ex = Ask(opts.socketPath, kStatus);
  EXPECT_EQ(ex.answer, kOffStatusAnswer);
  for (int fd : idle) ::close(fd);
}

TEST_F(DaemonTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  startDaemon();
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; t++) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Alternate operations so that a mixed-up answer shows.
        got[t].push_back(Ask(opts.socketPath, i % 2 ? "{\"op\":\"stop\"}\n" : kStatus).answer);
      }
    });
  }
  for (auto& c : clients) c.join();
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kEach; i++) {
      ASSERT_EQ(got[t][i], i % 2 ? "{}\n" : kOffStatusAnswer) << "thread " << t << " request " << i;
    }
  }
}

TEST_F(DaemonTest, ConnectionLimitShedsAndRecovers) {
  opts.maxConnections = 4;
  startDaemon();
  std::vector<int> idle;
  for (int i = 0; i < 4; i++) idle.push_back(ConnectUnix(opts.socketPath.c_str()));
  // Give the loop time to take all four before the fifth arrives.
  std::this_thread::sleep_for(100ms);
  auto shed = Ask(opts.socketPath, kStatus);
  EXPECT_TRUE(shed.closed);
  EXPECT_EQ(shed.answer, "");
  for (int fd : idle) ::close(fd);
  // Their places are given back.
  std::string answer;
  for (int tries = 0; tries < 50 && answer.empty(); tries++) {
    answer = Ask(opts.socketPath, kStatus).answer;
    if (answer.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer, kOffStatusAnswer);
}

TEST_F(DaemonTest, RunningOutOfDescriptorsDoesNotEndTheDaemon) {
  // The daemon runs in a child with few descriptors; a flood of connections makes its
  // accept fail with "too many open files".
  std::string logPath = dir + "/log";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    opts.logf = [logFd](std::string_view line) {
      std::string l(line);
      l += '\n';
      (void)!::write(logFd, l.data(), l.size());
    };
    Daemon d(opts);
    if (d.Start()) ::_exit(2);
    rlimit rl{48, 48};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
    (void)d.Run();
    ::_exit(4);  // Run returned: the accept failure was fatal
  }
  std::string answer;
  for (int i = 0; i < 200 && answer != kOffStatusAnswer; i++) {
    answer = Ask(opts.socketPath, kStatus, false, 1000).answer;
    if (answer != kOffStatusAnswer) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(answer, kOffStatusAnswer);
  std::vector<int> flood;
  for (int i = 0; i < 100; i++) {
    int fd = ConnectUnix(opts.socketPath.c_str());
    if (fd >= 0) flood.push_back(fd);
  }
  std::this_thread::sleep_for(400ms);
  int status = 0;
  pid_t gone = ::waitpid(pid, &status, WNOHANG);
  for (int fd : flood) ::close(fd);
  answer = Ask(opts.socketPath, kStatus, false, 5000).answer;
  ::kill(pid, SIGKILL);
  if (gone == 0) ::waitpid(pid, &status, 0);
  EXPECT_EQ(gone, 0) << "the daemon ended; exit status " << WEXITSTATUS(status);
  EXPECT_EQ(answer, kOffStatusAnswer);
  EXPECT_NE(readFile(logPath).find("accept: too many open files; retrying\n"), std::string::npos)
      << readFile(logPath);
}

TEST_F(DaemonTest, PendingBytesAreBoundedAcrossConnections) {
  opts.maxPendingBytes = 10000;
  startDaemon();
  // First client holds 6000 bytes of an unfinished line.
  int first = ConnectUnix(opts.socketPath.c_str());
  std::string part = "{\"note\":\"" + std::string(5991, 'n');
  ASSERT_EQ(part.size(), 6000u);
  SendAll(first, part.data(), part.size());
  std::this_thread::sleep_for(100ms);
  // The second one would take the total past the budget.
  auto second = Ask(opts.socketPath, "{\"note\":\"" + std::string(5991, 'm'));
  EXPECT_EQ(second.answer, "{\"err\":\"daemon busy: too many request bytes pending\"}\n");
  // The first one still completes its request.
  std::string rest = "\",\"op\":\"status\"}\n";
  SendAll(first, rest.data(), rest.size());
  char buf[512];
  auto r = ReadUntilClosed(first, buf, sizeof buf, 5000);
  ::close(first);
  EXPECT_EQ(std::string(buf, r.n), kOffStatusAnswer);
  // Its bytes are given back once it is done.
  std::string answer;
  for (int tries = 0; tries < 50; tries++) {
    answer =
        Ask(opts.socketPath, "{\"op\":\"status\",\"note\":\"" + std::string(7000, 'k') + "\"}\n")
            .answer;
    if (answer == kOffStatusAnswer) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer, kOffStatusAnswer);
}

TEST_F(DaemonTest, StartUpRestoresDNSLeftBehind) {
  // A run that died with the override in force left its saved file behind.
  ASSERT_FALSE(platform::MakeDirAll(opts.dataDir, 0700));
  writeFile(opts.resolvConf, "search example.test\nnameserver 1.1.1.1\n");
  writeFile(opts.dataDir + "/dns-saved.json",
            "{\"" + opts.resolvConf + "\":[\"192.0.2.53\",\"2001:db8::53\"]}");
  startDaemon();
  EXPECT_EQ(readFile(opts.resolvConf),
            "search example.test\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n");
  EXPECT_FALSE(std::filesystem::exists(opts.dataDir + "/dns-saved.json"));
}

#if defined(__linux__)
TEST_F(DaemonTest, StartUpInstallsTheProtectHook) {
  transport::Protect = nullptr;
  startDaemon();
  ASSERT_TRUE(static_cast<bool>(transport::Protect));
  // The hook binds for real: in a network namespace of a child's own whose default route
  // leaves by d0, a socket it protects is bound to d0 (a hook that only ever failed, or
  // bound nothing, fails here).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(10);
    if (std::system("ip link add d0 type veth peer name d1 && ip link set d1 up && "
                    "ip link set d0 up && ip addr add 198.18.0.1/24 dev d0 && "
                    "ip route add default via 198.18.0.254 dev d0") != 0) {
      ::_exit(11);
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (transport::Protect(fd)) ::_exit(12);
    char dev[IF_NAMESIZE] = {};
    socklen_t len = sizeof dev;
    if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) != 0) ::_exit(13);
    ::_exit(std::strcmp(dev, "d0") == 0 ? 0 : 14);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 unshare, 11 setup, 12 protect failed, 13/14 not bound";
}
#endif

// The DNS settings of a crashed run are put back before the socket opens: no request (a
// new start among them) may meet the stale override.
TEST_F(DaemonTest, StartUpRestoresDNSBeforeTheSocketOpens) {
  ASSERT_FALSE(platform::MakeDirAll(opts.dataDir, 0700));
  writeFile(opts.resolvConf, "nameserver 1.1.1.1\n");
  writeFile(opts.dataDir + "/dns-saved.json", "{\"" + opts.resolvConf + "\":[\"192.0.2.53\"]}");
  opts.resolverFlush = {{"flush-resolver-cache"}};
  std::atomic<int> socketAtRestore{-1};
  runner->OnCall([&](const std::vector<std::string>& args) {
    if (args == std::vector<std::string>{"flush-resolver-cache"}) {
      socketAtRestore = std::filesystem::exists(opts.socketPath) ? 1 : 0;
    }
  });
  startDaemon();
  EXPECT_EQ(readFile(opts.resolvConf), "nameserver 192.0.2.53\n");
  EXPECT_EQ(socketAtRestore.load(), 0) << "-1: no restore ran; 1: the socket was open already";
}

// Saved settings are read back as root: entries that are not addresses are dropped, so a
// planted file cannot write lines of its choice into the resolver settings.
TEST_F(DaemonTest, SavedDNSEntriesThatAreNotAddressesAreDropped) {
  ASSERT_FALSE(platform::MakeDirAll(opts.dataDir, 0700));
  writeFile(opts.resolvConf, "nameserver 1.1.1.1\n");
  writeFile(opts.dataDir + "/dns-saved.json",
            "{\"" + opts.resolvConf +
                "\":[\"192.0.2.53\",\"198.51.100.1\\noptions rotate\",\"evil.example\",\"fe80::1%eth0\\nsearch evil\",\"2001:db8::53\"]}");
  startDaemon();
  EXPECT_EQ(readFile(opts.resolvConf), "nameserver 192.0.2.53\nnameserver 2001:db8::53\n");
}

TEST_F(DaemonTest, DataDirectoryMustBeRootsOwn) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string message;  // after "data directory PATH: "
  };
  const std::vector<Case> cases = {
      {"symbolic_link",
       [&](const std::string& d) {
         ASSERT_EQ(::mkdir((dir + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), d.c_str()), 0);
       },
       "is a symbolic link; refusing to use it"},
      {"another_owner",
       [&](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chown(d.c_str(), kStranger, kStranger), 0);
       },
       "owned by uid 65534, not by the daemon's user; refusing to use it"},
      {"group_writable",
       [&](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
       },
       "writable by group or others (mode 0770); refusing to use it"},
      {"world_writable",
       [&](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
       },
       "writable by group or others (mode 1777); refusing to use it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = opts;
    o.dataDir = dir + "/" + c.name;
    c.make(o.dataDir);
    Daemon d(o);
    EXPECT_EQ(d.Start().Message(), "data directory " + o.dataDir + ": " + c.message);
    // Refused before anything was written there or the socket was made.
    EXPECT_FALSE(std::filesystem::exists(o.socketPath));
  }
}

// The desktop user's app holding every connection it may must not lock root out.
TEST_F(DaemonTest, RootIsServedWhileThePermittedUserHoldsItsConnections) {
  opts.maxConnections = kRootReservedConnections + 4;
  startDaemon();
  // A child as the permitted user opens connections until the daemon sheds them.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gid_t g = kPermitted;
    if (::setgroups(1, &g) != 0 || ::setgid(g) != 0 || ::setuid(kPermitted) != 0) ::_exit(3);
    for (int i = 0; i < 12; i++) ConnectUnix(opts.socketPath.c_str());  // kept open
    char b = 'r';
    (void)!::write(ready[1], &b, 1);
    (void)!::read(done[0], &b, 1);
    ::_exit(0);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  std::this_thread::sleep_for(100ms);  // the loop takes them all
  // The user's next one is shed, root's is answered.
  auto user = AskAs(kPermitted, opts.socketPath, kStatus);
  auto root = Ask(opts.socketPath, kStatus);
  (void)!::write(done[1], "x", 1);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(user.closed);
  EXPECT_EQ(user.answer, "");
  EXPECT_EQ(root.answer, kOffStatusAnswer);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(DaemonTest, StartUpMakesMissingParentsWithMode0700) {
  opts.dataDir = dir + "/a/b/Mirvak";
  startDaemon();
  for (const std::string& d : {dir + "/a", dir + "/a/b", dir + "/a/b/Mirvak"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 0077, 0u) << d;  // no access for group or others
  }
  // Nothing to restore: the resolver file is untouched and nothing was run.
  EXPECT_EQ(readFile(opts.resolvConf), "nameserver 192.0.2.53\n");
  EXPECT_TRUE(runner->Calls().empty());
}

TEST_F(DaemonTest, StartUpFailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::string message;
  };
  std::string file = dir + "/file";
  writeFile(file, "x");
  std::vector<Case> cases = {
      {"data_dir_under_a_file", [&](Options& o) { o.dataDir = file + "/Mirvak"; },
       "mkdir " + file + ": not a directory"},
      {"socket_dir_missing", [&](Options& o) { o.socketPath = dir + "/nope/h.sock"; },
       "listen unix " + dir + "/nope/h.sock: bind: no such file or directory"},
      {"socket_path_too_long",
       [&](Options& o) { o.socketPath = dir + "/" + std::string(200, 's'); },
       "listen unix " + dir + "/" + std::string(200, 's') + ": bind: invalid argument"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = opts;
    c.set(o);
    Daemon d(o);
    base::Error err = d.Start();
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(DefaultOptions, EnvironmentOverridesThePaths) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string socket, data, resolv;
    bool systemFlush;  // linux: the system's cache is flushed only for the system's file
  };
  std::vector<Case> cases = {
    {"defaults", {}, kDefaultSocketPath, kDefaultDataDir, kDefaultResolvConf, true},
    {"socket",
     {{"MIRVAK_HELPER_SOCKET", "/tmp/s"}},
     "/tmp/s",
     kDefaultDataDir,
     kDefaultResolvConf,
     true},
    {"data",
     {{"MIRVAK_DATA_DIR", "/tmp/d"}},
     kDefaultSocketPath,
     "/tmp/d",
     kDefaultResolvConf,
     true},
    {"empty_is_unset",
     {{"MIRVAK_DATA_DIR", ""}},
     kDefaultSocketPath,
     kDefaultDataDir,
     kDefaultResolvConf,
     true},
#if !defined(__APPLE__)
    {"resolv",
     {{"MIRVAK_RESOLV_CONF", "/tmp/r"}},
     kDefaultSocketPath,
     kDefaultDataDir,
     "/tmp/r",
     false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = DefaultOptions(77, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(o.uid, 77);
    EXPECT_EQ(o.socketPath, c.socket);
    EXPECT_EQ(o.dataDir, c.data);
#if !defined(__APPLE__)
    EXPECT_EQ(o.resolvConf, c.resolv);
    if (c.systemFlush) {
      EXPECT_EQ(o.resolverFlush, platform::ResolvConfDns::SystemFlushCommands());
    } else {
      EXPECT_TRUE(o.resolverFlush.empty());
    }
#endif
  }
#if defined(__APPLE__)
  EXPECT_STREQ(kDefaultSocketPath, "/var/run/ir.mirvak.helper.sock");
  EXPECT_STREQ(kDefaultDataDir, "/Library/Application Support/Mirvak");
#else
  EXPECT_STREQ(kDefaultSocketPath, "/run/ir.mirvak.helper.sock");
  EXPECT_STREQ(kDefaultDataDir, "/var/lib/mirvak");
#endif
}

}  // namespace
}  // namespace mirvak::helper
