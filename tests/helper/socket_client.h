#pragma once

// A minimal blocking client of the control socket for tests, written with plain system
// calls so that it also works in a forked child (no allocation on those paths).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mirvak::helper::testing {

// Connects to the socket at `path`; -1 with errno set on failure.
inline int ConnectUnix(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Writes all of `data` (MSG_NOSIGNAL: a closed peer gives EPIPE, not a signal). Returns the
// bytes written before an error.
inline std::size_t SendAll(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

// Writes all of `data` to a pipe or file.
inline void WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The outcome of reading until the daemon closes the connection.
struct ReadResult {
  std::size_t n = 0;     // bytes read into the buffer
  bool closed = false;   // the daemon closed (end of stream or reset) within the wait
  int err = 0;           // errno of the final read (0 for a clean end of stream)
};

// Reads into buf until the peer closes or `timeoutMs` pass without it.
inline ReadResult ReadUntilClosed(int fd, char* buf, std::size_t cap, int timeoutMs) {
  ReadResult r;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, timeoutMs);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return r;  // time-out: still open
    char scratch[4096];
    char* dst = r.n < cap ? buf + r.n : scratch;
    std::size_t room = r.n < cap ? cap - r.n : sizeof scratch;
    ssize_t got = ::read(fd, dst, room);
    if (got > 0) {
      if (r.n < cap) r.n += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    r.closed = true;
    r.err = got < 0 ? errno : 0;
    return r;
  }
}

// One whole exchange: connect, send `request`, optionally half-close, read everything until
// the daemon closes. Returns what was read; `closed` tells whether it closed in time.
struct Exchange {
  int connectErr = 0;
  std::string answer;
  bool closed = false;
};

inline Exchange Ask(const std::string& path, const std::string& request, bool halfClose = false,
                    int timeoutMs = 5000) {
  Exchange ex;
  int fd = ConnectUnix(path.c_str());
  if (fd < 0) {
    ex.connectErr = errno;
    return ex;
  }
  SendAll(fd, request.data(), request.size());
  if (halfClose) ::shutdown(fd, SHUT_WR);
  char buf[65536];
  ReadResult r = ReadUntilClosed(fd, buf, sizeof buf, timeoutMs);
  ::close(fd);
  ex.answer.assign(buf, r.n);
  ex.closed = r.closed;
  return ex;
}

}  // namespace mirvak::helper::testing

#include <grp.h>
#include <sys/wait.h>

namespace mirvak::helper::testing {

// Asks like Ask, but from a forked child that first becomes `uid` (group `uid` too), so the
// kernel records that uid as the peer. Needs root. Only system calls run in the child.
inline Exchange AskAs(uid_t uid, const std::string& path, const std::string& request,
                      bool halfClose = false, int timeoutMs = 5000) {
  Exchange ex;
  int p[2];
  if (::pipe(p) != 0) {
    ex.connectErr = errno;
    return ex;
  }
  const char* cpath = path.c_str();
  const char* req = request.data();
  std::size_t reqLen = request.size();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    struct Head {
      int connectErr;
      int closed;
      std::size_t n;
    } head{0, 0, 0};
    static char buf[65536];
    gid_t g = static_cast<gid_t>(uid);
    if (::setgroups(1, &g) != 0 || ::setgid(g) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ConnectUnix(cpath);
    if (fd < 0) {
      head.connectErr = errno;
    } else {
      SendAll(fd, req, reqLen);
      if (halfClose) ::shutdown(fd, SHUT_WR);
      ReadResult r = ReadUntilClosed(fd, buf, sizeof buf, timeoutMs);
      head.closed = r.closed ? 1 : 0;
      head.n = r.n;
    }
    WriteAll(p[1], reinterpret_cast<const char*>(&head), sizeof head);
    WriteAll(p[1], buf, head.n);
    ::_exit(0);
  }
  ::close(p[1]);
  struct {
    int connectErr;
    int closed;
    std::size_t n;
  } head{};
  std::string got;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(p[0], chunk, sizeof chunk);
    if (n > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got.size() < sizeof head) {
    ex.connectErr = -1;  // the child could not take the uid
    return ex;
  }
  std::memcpy(&head, got.data(), sizeof head);
  ex.connectErr = head.connectErr;
  ex.closed = head.closed != 0;
  ex.answer = got.substr(sizeof head, head.n);
  return ex;
}

}  // namespace mirvak::helper::testing
