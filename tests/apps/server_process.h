#pragma once

// A program run as a child process for as long as a test needs it: its standard output and
// standard error are collected by a thread, the test waits for lines of output, and Stop
// signals it and returns its exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace mirvak::testing_util {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) Stop(SIGKILL);
    if (reader_.joinable()) reader_.join();
  }

  // Starts path with args; false when it cannot be spawned.
  bool Start(const std::string& path, const std::vector<std::string>& args) {
    const Spawned sp = SpawnWithPipes(path, args);
    if (sp.pid < 0) return false;
    pid_ = sp.pid;
    reader_ = std::thread([this, o = sp.out, e = sp.err] { readAll(o, e); });
    return true;
  }

  // Waits until standard output holds at least n whole lines (or the output ended, or the
  // limit passed) and returns the whole lines so far.
  std::vector<std::string> WaitLines(std::size_t n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ended_ || lines(out_).size() >= n; });
    return lines(out_);
  }

  // Waits until standard error contains text (or the output ended, or the limit passed).
  bool WaitErr(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return ended_ || err_.find(text) != std::string::npos;
    }) && err_.find(text) != std::string::npos;
  }

  // Sends sig, waits for the exit (SIGKILL after 10 s) and returns the exit status, or 128 +
  // the signal number when a signal ended it.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    int ws = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const pid_t r = waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &ws, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  // The child's process ID while it runs, else -1.
  pid_t pid() const { return pid_; }

  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  void readAll(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          open--;
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool ended_ = false;
};

}  // namespace mirvak::testing_util
