#pragma once

// Asynchronous name resolution for the server's streams, on c-ares: every name is looked up
// at once, on the server's loop, and each lookup has its own time limit, so that names whose
// DNS never answers make no other name wait. Uses the system's resolver configuration
// (/etc/resolv.conf, /etc/hosts). Lives on the server's loop; no locks.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace mirvak::server {

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  // Fails with "resolver: %s" when c-ares cannot be set up.
  static base::Result<std::shared_ptr<Resolver>> New(asio::any_io_executor ex);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The IPv4 and IPv6 addresses of name, within limit. Fails with "resolve %q: %s" (the
  // resolver's reason) or "resolve %q: timed out".
  asio::awaitable<base::Result<std::vector<asio::ip::address>>> Resolve(std::string name,
                                                                        base::Duration limit);
  // Lookups still waiting for an answer (their own limit may have passed).
  std::size_t Pending() const { return pending_; }

  struct lookup;
  struct fdWatch;

 private:
  explicit Resolver(asio::any_io_executor ex);
  static void sockState(void* data, int fd, int readable, int writable);
  void onSockState(int fd, bool readable, bool writable);
  void waitOn(const std::shared_ptr<fdWatch>& w, bool write);
  void processed();

  asio::any_io_executor ex_;
  void* channel_ = nullptr;  // ares_channel
  std::map<int, std::shared_ptr<fdWatch>> fds_;
  asio::steady_timer timer_;
  std::size_t pending_ = 0;
  bool destroying_ = false;
};

}  // namespace mirvak::server
