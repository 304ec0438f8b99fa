#include "transport/internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/error.hpp>
#include <limits>

#include "transport/socket.h"

namespace mirvak::transport::internal {

Deadline::Deadline(const asio::any_io_executor& ex, std::function<void()> expire)
    : state_(std::make_shared<State>()), timer_(ex) {
  state_->expire = std::move(expire);
}

Deadline::~Deadline() { timer_.cancel(); }

void Deadline::Set(base::TimePoint at) {
  state_->at = at;
  const std::uint64_t generation = ++state_->generation;
  timer_.cancel();
  if (at == base::TimePoint{}) return;
  timer_.expires_at(at);
  timer_.async_wait([weak = std::weak_ptr<State>(state_), generation](std::error_code ec) {
    if (ec) return;
    auto state = weak.lock();
    if (!state || state->generation != generation) return;
    state->expire();
  });
}

bool Deadline::Passed() const {
  return state_->at != base::TimePoint{} && base::Now() >= state_->at;
}

Task<base::Error> AsyncMutex::Lock() {
  if (!locked_) {
    locked_ = true;
    co_return base::Error{};
  }
  Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max())};
  waiters_.push_back(&waiter);
  auto [ec] = co_await waiter.timer.async_wait(kNoThrow);
  (void)ec;  // woken by Unlock (granted) or by cancellation of the wait
  if (waiter.granted) co_return base::Error{};
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  co_return kCanceled;
}

void AsyncMutex::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

std::string SystemText(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

base::Error SocketError(const std::error_code& ec, bool closed, bool deadlinePassed,
                        std::string_view op, std::string_view net, std::string_view local,
                        std::string_view remote) {
  if (closed) return kClosed;
  if (ec == asio::error::operation_aborted) return deadlinePassed ? kTimeout : kCanceled;
  if (ec == asio::error::eof) return kEOF;
  if (ec == asio::error::timed_out && deadlinePassed) return kTimeout;
  return base::Error::New(fmt::format("{} {} {}->{}: {}", op, net, local, remote, SystemText(ec)));
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Error::New(fmt::format("address {}: {}", address, why));
  };
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (address[end + 1] != ':') {
      return fail(address.find(':', end + 1) == std::string_view::npos
                      ? "missing port in address"
                      : "too many colons in address");
    }
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::optional<asio::ip::address> LocalIP(std::string_view local) {
  if (local.empty()) return std::nullopt;
  std::error_code ec;
  auto ip = asio::ip::make_address(std::string(local), ec);
  if (ec) return std::nullopt;
  return ip;
}

}  // namespace mirvak::transport::internal

namespace mirvak::transport {

std::string JoinHostPort(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

Task<WriteResult> NetConn::Write(base::ByteView data) {
  const base::ByteView pieces[1] = {data};
  auto res = co_await WriteV(pieces);
  co_return res;
}

}  // namespace mirvak::transport
