#include "server/resolver.h"

#include <ares.h>
#include <netinet/in.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "base/strconv.h"

namespace mirvak::server {

namespace {
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

ares_channel chan(void* c) { return static_cast<ares_channel>(c); }
}  // namespace

// One lookup: filled by c-ares' callback, which also rings the bell.
struct Resolver::lookup {
  explicit lookup(asio::any_io_executor ex) : bell(ex) {}
  asio::steady_timer bell;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<asio::ip::address> addrs;
  Resolver* owner = nullptr;  // not owned; null once the resolver is gone
};

// A socket of c-ares, watched for the readiness it asks for. The descriptor stays c-ares'
// own: it is released, never closed, here.
struct Resolver::fdWatch {
  int fd = -1;
  std::unique_ptr<asio::posix::stream_descriptor> d;
  bool wantRead = false, wantWrite = false;
  bool reading = false, writing = false;
};

base::Result<std::shared_ptr<Resolver>> Resolver::New(asio::any_io_executor ex) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) {
    return base::Error::New(std::string("resolver: ") + ares_strerror(initStatus));
  }
  std::shared_ptr<Resolver> r(new Resolver(std::move(ex)));
  ares_options opts{};
  opts.sock_state_cb = [](void* data, ares_socket_t fd, int readable, int writable) {
    sockState(data, fd, readable, writable);
  };
  opts.sock_state_cb_data = r.get();
  opts.timeout = 2000;  // per try, in milliseconds (ARES_OPT_TIMEOUTMS)
  opts.tries = 2;
  ares_channel ch = nullptr;
  const int st = ares_init_options(
      &ch, &opts, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (st != ARES_SUCCESS) return base::Error::New(std::string("resolver: ") + ares_strerror(st));
  r->channel_ = ch;
  return r;
}

Resolver::Resolver(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

Resolver::~Resolver() {
  destroying_ = true;
  timer_.cancel();
  // Ends every lookup with ARES_EDESTRUCTION (their callbacks run now) and closes the sockets.
  if (channel_) ares_destroy(chan(channel_));
  for (auto& [fd, w] : fds_) {
    if (w->d) (void)w->d->release();
  }
}

void Resolver::sockState(void* data, int fd, int readable, int writable) {
  static_cast<Resolver*>(data)->onSockState(fd, readable != 0, writable != 0);
}

void Resolver::onSockState(int fd, bool readable, bool writable) {
  if (destroying_) return;
  auto it = fds_.find(fd);
  if (!readable && !writable) {
    // c-ares closes the socket after this: stop watching it first.
    if (it != fds_.end()) {
      if (it->second->d) (void)it->second->d->release();
      it->second->d.reset();
      fds_.erase(it);
    }
    return;
  }
  if (it == fds_.end()) {
    auto w = std::make_shared<fdWatch>();
    w->fd = fd;
    w->d = std::make_unique<asio::posix::stream_descriptor>(ex_, fd);
    it = fds_.emplace(fd, std::move(w)).first;
  }
  std::shared_ptr<fdWatch> w = it->second;
  w->wantRead = readable;
  w->wantWrite = writable;
  if (readable && !w->reading) waitOn(w, false);
  if (writable && !w->writing) waitOn(w, true);
}

void Resolver::waitOn(const std::shared_ptr<fdWatch>& w, bool write) {
  (write ? w->writing : w->reading) = true;
  std::weak_ptr<Resolver> weak = weak_from_this();
  w->d->async_wait(
      write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      [weak, w, write](const asio::error_code& ec) {
        (write ? w->writing : w->reading) = false;
        auto self = weak.lock();
        if (!self || ec || !w->d) return;  // released, or the resolver is gone
        ares_process_fd(chan(self->channel_), write ? ARES_SOCKET_BAD : w->fd,
                        write ? w->fd : ARES_SOCKET_BAD);
        if (w->d && (write ? w->wantWrite : w->wantRead) && !(write ? w->writing : w->reading)) {
          self->waitOn(w, write);
        }
        self->processed();
      });
}

// Re-arms the timer at c-ares' next retransmission or time-out.
void Resolver::processed() {
  if (destroying_ || pending_ == 0) {
    timer_.cancel();
    return;
  }
  timeval tv{};
  timeval* next = ares_timeout(chan(channel_), nullptr, &tv);
  if (next == nullptr) return;
  timer_.expires_after(std::chrono::seconds(next->tv_sec) +
                       std::chrono::microseconds(next->tv_usec));
  std::weak_ptr<Resolver> weak = weak_from_this();
  timer_.async_wait([weak](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    ares_process_fd(chan(self->channel_), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    self->processed();
  });
}

asio::awaitable<base::Result<std::vector<asio::ip::address>>> Resolver::Resolve(
    std::string name, base::Duration limit) {
  auto l = std::make_shared<lookup>(ex_);
  l->owner = this;
  l->bell.expires_at(asio::steady_timer::time_point::max());
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // The callback owns one reference until c-ares calls it (which it always does, at the
  // latest when the channel is destroyed).
  auto* arg = new std::shared_ptr<lookup>(l);
  pending_++;
  ares_getaddrinfo(
      chan(channel_), name.c_str(), nullptr, &hints,
      [](void* a, int status, int, ares_addrinfo* res) {
        std::unique_ptr<std::shared_ptr<lookup>> hold(static_cast<std::shared_ptr<lookup>*>(a));
        lookup& lk = **hold;
        lk.done = true;
        lk.status = status;
        if (status == ARES_SUCCESS && res != nullptr) {
          for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
            if (n->ai_family == AF_INET) {
              const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
              asio::ip::address_v4::bytes_type b;
              std::memcpy(b.data(), &sin->sin_addr, 4);
              lk.addrs.emplace_back(asio::ip::address_v4(b));
            } else if (n->ai_family == AF_INET6) {
              const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
              asio::ip::address_v6::bytes_type b;
              std::memcpy(b.data(), &sin6->sin6_addr, 16);
              lk.addrs.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
            }
          }
        }
        if (res != nullptr) ares_freeaddrinfo(res);
        if (lk.owner && lk.owner->pending_ > 0) lk.owner->pending_--;
        lk.bell.cancel();
      },
      arg);
  processed();
  if (!l->done) {
    asio::steady_timer deadline(ex_);
    deadline.expires_after(limit);
    auto waited = co_await (l->bell.async_wait(kTuple) || deadline.async_wait(kTuple));
    (void)waited;
  }
  if (!l->done) co_return base::Error::New("resolve " + base::Quote(name) + ": timed out");
  if (l->status != ARES_SUCCESS) {
    co_return base::Error::New("resolve " + base::Quote(name) + ": " + ares_strerror(l->status));
  }
  co_return std::move(l->addrs);
}

}  // namespace mirvak::server
