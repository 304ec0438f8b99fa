#include "platform/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <string>
#include <vector>

#include "platform/fake_command_runner.h"

namespace mirvak::platform {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool withStderr;
  std::string output;
  std::string err;  // empty: success
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ProcessRunnerCases : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessRunnerCases, Runs) {
  const Case& c = GetParam();
  ProcessRunner runner;
  CommandOutput out = runner.Execute(c.args, c.withStderr);
  EXPECT_EQ(out.output, c.output);
  EXPECT_EQ(out.err.Message(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ProcessRunnerCases,
    ::testing::Values(
        Case{"stdout_only", {"sh", "-c", "echo out; echo err >&2"}, false, "out\n", ""},
        Case{"both_in_order", {"sh", "-c", "echo out; echo err >&2; echo out2"}, true,
             "out\nerr\nout2\n", ""},
        Case{"argument_with_blanks", {"printf", "%s|", "Thunderbolt Bridge", "x"}, false,
             "Thunderbolt Bridge|x|", ""},
        Case{"exit_status", {"sh", "-c", "echo half; exit 3"}, true, "half\n", "exit status 3"},
        Case{"signal", {"sh", "-c", "kill -9 $$"}, true, "", "signal: killed"},
        Case{"stdin_is_empty", {"cat"}, false, "", ""},
        Case{"not_found", {"mirvak-no-such-command"}, true, "",
             "exec: \"mirvak-no-such-command\": executable file not found in $PATH"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A command that does not end is killed at the time limit, with what it started, whether
// it keeps writing, stays silent or closes its output first; what it wrote is kept.
TEST(ProcessRunner, HungCommandsAreKilledAtTheTimeLimit) {
  struct Hung {
    const char* name;
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Hung> cases = {
      {"silent", {"sh", "-c", "echo started; sleep 30"}, "started\n"},
      {"output_closed", {"sh", "-c", "echo started; exec >&- 2>&-; sleep 30"}, "started\n"},
      {"child_holds_the_pipe", {"sh", "-c", "echo started; sleep 30 & wait"}, "started\n"},
  };
  ProcessRunner runner(std::chrono::milliseconds(300));
  for (const Hung& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    CommandOutput out = runner.Execute(c.args, true);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.err.Message(), "signal: killed (no end within 300 ms)");
    EXPECT_LT(took, std::chrono::seconds(10));  // far below the command's own 30 s
  }
  // `run` names the command, as for any other failure.
  EXPECT_EQ(platform::Run(runner, {"sh", "-c", "sleep 30"}).Message(),
            "sh -c sleep 30: signal: killed (no end within 300 ms): ");
}

TEST(ProcessRunner, ChildGetsNoDescriptorOfTheDaemon) {
  // A descriptor without close-on-exec, as accepted control connections are.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  ProcessRunner runner;
  std::string script = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo clean";
  CommandOutput out = runner.Execute({"sh", "-c", script}, false);
  ::close(fd);
  EXPECT_EQ(out.output, "clean\n");
}

TEST(Run, ErrorNamesCommandStatusAndTrimmedOutput) {
  ProcessRunner real;
  EXPECT_FALSE(platform::Run(real, {"true"}));
  base::Error err = platform::Run(real, {"sh", "-c", "echo '  route: writing to routing socket: File exists '; exit 1"});
  EXPECT_EQ(err.Message(),
            "sh -c echo '  route: writing to routing socket: File exists '; exit 1: exit status 1: "
            "route: writing to routing socket: File exists");

  FakeCommandRunner fake;
  base::Error cause = base::Error::New("exit status 4");
  fake.Reply({"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1"}, "\n** Error: x\n", cause);
  base::Error e2 = platform::Run(fake, {"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1"});
  EXPECT_EQ(e2.Message(), "networksetup -setdnsservers Wi-Fi 1.1.1.1: exit status 4: ** Error: x");
  EXPECT_TRUE(base::Is(e2, cause));
  EXPECT_EQ(fake.Calls(), (std::vector<FakeCommandRunner::Call>{
                              {{"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1"}, true}}));
}

TEST(Output, ReturnsStandardOutputOrTheProcessError) {
  ProcessRunner real;
  auto ok = Output(real, {"sh", "-c", "echo a; echo b >&2"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a\n");
  auto bad = Output(real, {"sh", "-c", "echo a; exit 2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "exit status 2");
}

}  // namespace
}  // namespace mirvak::platform
