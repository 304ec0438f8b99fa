#pragma once

// What wakes a tunnel's watch task: a signal that the engine's events and `stop` raise, and a
// descriptor on which the kernel reports changes of routes and interfaces, so that an idle
// tunnel costs no periodic wake-ups.

#include <chrono>
#include <memory>
#include <optional>

namespace mirvak::helper {

// A self-pipe: Wake from any thread (also the engine's loop: it never blocks), and the
// watch task's Wait returns. Thread-safe.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // False when the pipe could not be made; Wake then does nothing and Wait only times out.
  bool ok() const { return rd_ >= 0; }
  void Wake();

  // What ended a Wait.
  struct Woken {
    bool signal = false;  // Wake was called
    bool routes = false;  // the route descriptor reported a change
  };
  // Waits until Wake, a change on `routeFd` (when not negative), or `timeout` (none: no
  // limit); drains what woke it.
  Woken Wait(int routeFd, std::optional<std::chrono::milliseconds> timeout);

 private:
  int rd_ = -1;
  int wr_ = -1;
};

// The kernel's notices of route and interface changes: a netlink socket subscribed to the
// route and link groups on linux, a routing socket on darwin. Owned by one watch task.
class RouteWatch {
 public:
  // Nothing when the system refuses the socket; the caller then polls.
  static std::unique_ptr<RouteWatch> Open();
  ~RouteWatch();
  RouteWatch(const RouteWatch&) = delete;
  RouteWatch& operator=(const RouteWatch&) = delete;

  int fd() const { return fd_; }
  // Reads and drops every notice waiting (their content does not matter: the watch task
  // looks at the default routes afresh).
  void Drain();

 private:
  explicit RouteWatch(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace mirvak::helper
