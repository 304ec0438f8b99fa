#include "helper/route_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#elif defined(__APPLE__)
#include <net/route.h>
#endif

namespace mirvak::helper {

namespace {

bool nonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Reads a non-blocking descriptor until it has nothing more.
void drain(int fd) {
  std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN), closed, or an error such as ENOBUFS after an overrun
  }
}

}  // namespace

WakeSignal::WakeSignal() {
  int p[2];
  if (::pipe(p) != 0) return;
  if (!nonBlocking(p[0]) || !nonBlocking(p[1])) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  rd_ = p[0];
  wr_ = p[1];
}

WakeSignal::~WakeSignal() {
  if (rd_ >= 0) ::close(rd_);
  if (wr_ >= 0) ::close(wr_);
}

void WakeSignal::Wake() {
  if (wr_ < 0) return;
  const char b = 1;
  // A full pipe already holds a wake-up: nothing is lost when this write fails.
  while (::write(wr_, &b, 1) < 0 && errno == EINTR) {
  }
}

WakeSignal::Woken WakeSignal::Wait(int routeFd, std::optional<std::chrono::milliseconds> timeout) {
  std::array<pollfd, 2> fds{};
  nfds_t n = 0;
  if (rd_ >= 0) fds[n++] = pollfd{rd_, POLLIN, 0};
  const nfds_t routeAt = n;
  if (routeFd >= 0) fds[n++] = pollfd{routeFd, POLLIN, 0};
  int ms = -1;
  if (timeout) ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout->count()));
  Woken w;
  if (::poll(fds.data(), n, ms) <= 0) return w;  // the time limit (or an interruption)
  if (rd_ >= 0 && fds[0].revents != 0) {
    w.signal = true;
    drain(rd_);
  }
  if (routeFd >= 0 && fds[routeAt].revents != 0) w.routes = true;
  return w;
}

std::unique_ptr<RouteWatch> RouteWatch::Open() {
#if defined(__linux__)
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<RouteWatch>(new RouteWatch(fd));
#elif defined(__APPLE__)
  const int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return nullptr;
  if (!nonBlocking(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<RouteWatch>(new RouteWatch(fd));
#else
  return nullptr;
#endif
}

RouteWatch::~RouteWatch() { ::close(fd_); }

void RouteWatch::Drain() { drain(fd_); }

}  // namespace mirvak::helper
