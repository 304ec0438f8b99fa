#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"

extern char** environ;

namespace mirvak::platform {

namespace {

std::string joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// The text of a wait status as a process error: "exit status 2", "signal: killed".
std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

// Owns a descriptor and closes it once.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::string TrimSpace(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

base::Error Run(CommandRunner& runner, const std::vector<std::string>& args) {
  CommandOutput out = runner.Execute(args, /*withStderr=*/true);
  if (!out.err) return {};
  return base::Error::Wrap(
      joinArgs(args) + ": " + out.err.Message() + ": " + TrimSpace(out.output), out.err);
}

base::Result<std::string> Output(CommandRunner& runner, const std::vector<std::string>& args) {
  CommandOutput out = runner.Execute(args, /*withStderr=*/false);
  if (out.err) return out.err;
  return std::move(out.output);
}

CommandOutput ProcessRunner::Execute(const std::vector<std::string>& args, bool withStderr) {
  if (args.empty()) return {{}, base::Error::New("exec: no command")};
  int p[2];
#if defined(__linux__)
  if (::pipe2(p, O_CLOEXEC) != 0) return {{}, base::Error::New("pipe: " + ErrnoText(errno))};
#else
  if (::pipe(p) != 0) return {{}, base::Error::New("pipe: " + ErrnoText(errno))};
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#endif
  Fd readEnd{p[0]}, writeEnd{p[1]};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  if (withStderr) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The daemon holds sockets without close-on-exec (accepted control connections); none of
  // them may leak into a child.
  // A process group of its own, so that a hung command is killed with whatever it started.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setpgroup(&attr, 0);
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  sigset_t none;
  sigemptyset(&none);
  // SIGPIPE is ignored by the daemon; the child gets the default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  if (rc != 0) {
    if (rc == ENOENT) {
      return {{}, base::Error::New("exec: \"" + args[0] + "\": executable file not found in $PATH")};
    }
    return {{}, base::Error::New("exec: \"" + args[0] + "\": " + ErrnoText(rc))};
  }

  CommandOutput out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (killed) break;  // a descendant outside the group keeps the pipe open: stop reading
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    pollfd pfd{readEnd.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // The output has ended; the command may still run (it closed its standard output), and is
  // held to the same deadline.
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      out.err = base::Error::New("wait: " + ErrnoText(errno));
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    ::usleep(2000);
  }
  if (killed) {
    out.err = base::Error::New(fmt::format("signal: killed (no end within {} ms)", timeLimit_.count()));
    return out;
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) out.err = base::Error::New(statusText(status));
  return out;
}

}  // namespace mirvak::platform
