#include "server/echo_mux.h"

#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/icmp.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "base/rand.h"
#include "server/echo.h"

namespace mirvak::server {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 65536;
}  // namespace

EchoMux::~EchoMux() {
  if (sock_) {
    asio::error_code ec;
    sock_->close(ec);
  }
}

std::optional<std::uint16_t> EchoMux::Open(const sockaddr_in& to, Sink sink) {
  if (flows_.size() >= 65536) return std::nullopt;
  if (!sock_) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return std::nullopt;
    // Every flow's replies (and, on loopback, its own requests) queue here.
    int size = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
#if defined(__linux__)
    // Only echo replies are of use: the kernel drops every other ICMP message of the host
    // (the echo requests it answers, errors, a flood aimed at the host) before it is queued
    // here and read for nothing. A kernel without the filter still works, only busier.
    icmp_filter only{};
    only.data = ~(1u << 0);  // a set bit filters that type out; type 0 is the echo reply
    (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &only, sizeof only);
#endif
    sock_ = std::make_shared<asio::posix::stream_descriptor>(ex_, fd);
    asio::co_spawn(ex_, readLoop(shared_from_this(), sock_), asio::detached);
    // A random start, so that identifiers do not follow one another across restarts.
    base::SecureRandom(
        base::MutableByteView(reinterpret_cast<std::uint8_t*>(&next_), sizeof next_));
  }
  while (flows_.count(next_) > 0) next_++;
  const std::uint16_t id = next_++;
  flows_[id] = flow{to, std::move(sink)};
  return id;
}

void EchoMux::Close(std::uint16_t id) {
  flows_.erase(id);
  if (flows_.empty() && sock_) {
    // No flow left: stop reading every ICMP message of the host.
    asio::error_code ec;
    sock_->close(ec);
    sock_.reset();
  }
}

void EchoMux::Send(std::uint16_t id, std::uint16_t seq, base::ByteView data) {
  auto it = flows_.find(id);
  if (it == flows_.end() || !sock_) return;
  const base::Bytes req = EchoRequest(id, seq, data);
  (void)::sendto(sock_->native_handle(), req.data(), req.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&it->second.to), sizeof it->second.to);
}

asio::awaitable<void> EchoMux::readLoop(std::shared_ptr<EchoMux> self,
                                        std::shared_ptr<asio::posix::stream_descriptor> sock) {
  base::Bytes buf(kReadSize);
  for (;;) {
    auto [ec] = co_await sock->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    if (ec || !sock->is_open()) co_return;
    for (int n = 0; n < 64; n++) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t got = ::recvfrom(sock->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fl);
      if (got < 0) {
        if (errno == EINTR) continue;
        break;  // drained (or the socket failed: the next wait tells)
      }
      base::ByteView msg(buf.data(), static_cast<std::size_t>(got));
      if (msg.empty()) continue;
      const std::size_t ihl = static_cast<std::size_t>(msg[0] & 0x0f) * 4;
      if (msg.size() < ihl + 8) continue;
      const auto rid = static_cast<std::uint16_t>((msg[ihl + 4] << 8) | msg[ihl + 5]);
      auto it = self->flows_.find(rid);
      if (it == self->flows_.end() || it->second.to.sin_addr.s_addr != from.sin_addr.s_addr) {
        continue;
      }
      std::optional<base::Bytes> payload = ReplyPayload(msg, /*withIPHeader=*/true);
      if (!payload) continue;
      // The sink may close flows; it is called last for this message.
      Sink sink = it->second.sink;
      sink(*payload);
      if (!sock->is_open()) co_return;
    }
  }
}

}  // namespace mirvak::server
