// Dialling: the socket dialler with the protect step, the stream dial with its override,
// the UDP and TCP dialers, direct dialling outside the tunnel, and the camouflaged
// transport's TCP part.

#include <fmt/format.h>

#include <asio/error.hpp>
#include <charconv>
#include <vector>

#include "transport/dialers.h"
#include "transport/internal.h"
#include "transport/reality/reality.h"
#include "transport/socket.h"

namespace mirvak::transport {

ProtectFunc Protect;
DialTCPFunc DialTCPOverride;

namespace internal {
namespace {

std::optional<std::uint16_t> numericPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

template <typename Protocol>
Task<base::Result<typename Protocol::socket>> dialSocket(SocketDialer d, std::string_view net,
                                                         std::string address,
                                                         base::TimePoint deadline) {
  using Endpoint = typename Protocol::endpoint;
  constexpr bool kStream = std::is_same_v<Protocol, asio::ip::tcp>;
  const auto ex = co_await asio::this_coro::executor;
  auto wrap = [&](const base::Error& cause) {
    return base::Error::Wrap(fmt::format("dial {} {}: {}", net, address, cause.Message()), cause);
  };
  auto fail = [&](std::string_view why) {
    return base::Error::New(fmt::format("dial {} {}: {}", net, address, why));
  };
  auto aborted = [&] {
    return wrap(deadline != base::TimePoint{} && base::Now() >= deadline ? kTimeout : kCanceled);
  };
  if (deadline != base::TimePoint{} && base::Now() >= deadline) co_return wrap(kTimeout);

  auto hostPort = SplitHostPort(address);
  if (!hostPort) co_return wrap(hostPort.error());
  const auto& [host, port] = *hostPort;

  std::vector<Endpoint> endpoints;
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  const auto portNumber = numericPort(port);
  if (!ec && portNumber) {
    endpoints.emplace_back(literal, *portNumber);
  } else {
    typename Protocol::resolver resolver(ex);
    Deadline watch(ex, [&resolver] { resolver.cancel(); });
    watch.Set(deadline);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kNoThrow);
    if (rec == asio::error::operation_aborted) co_return aborted();
    if (rec) co_return fail(fmt::format("lookup {}: {}", host, SystemText(rec)));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (d.local) {
    std::erase_if(endpoints,
                  [&](const Endpoint& ep) { return ep.address().is_v4() != d.local->is_v4(); });
  }
  if (endpoints.empty()) co_return fail("no suitable address found");

  base::Error first;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const Endpoint& ep = endpoints[i];
    if (i > 0 && Cancelled(co_await asio::this_coro::cancellation_state)) co_return aborted();
    if (deadline != base::TimePoint{} && base::Now() >= deadline) co_return wrap(kTimeout);
    typename Protocol::socket sock(ex);
    sock.open(ep.protocol(), ec);
    if (!ec && d.protect) {
      // Before bind and connect: the hook may bind the socket to an interface.
      if (auto err = d.protect(sock.native_handle())) co_return wrap(err);
    }
    if (!ec && d.local) sock.bind(Endpoint(*d.local, 0), ec);
    if (!ec) {
      if constexpr (kStream) {
        Deadline watch(ex, [&sock] {
          std::error_code ignored;
          sock.cancel(ignored);
        });
        watch.Set(deadline);
        auto [cec] = co_await sock.async_connect(ep, kNoThrow);
        if (cec == asio::error::operation_aborted) co_return aborted();
        ec = cec;
      } else {
        sock.connect(ep, ec);  // connected UDP: sends nothing
      }
    }
    if (!ec) co_return std::move(sock);
    if (!first) first = fail(SystemText(ec));
  }
  co_return first;
}

}  // namespace

SocketDialer newDialer(std::optional<asio::ip::address> local) {
  return SocketDialer{std::move(local), Protect};
}

Task<base::Result<asio::ip::tcp::socket>> SocketDialer::DialTCP(std::string address,
                                                                base::TimePoint deadline) const {
  return dialSocket<asio::ip::tcp>(*this, "tcp", std::move(address), deadline);
}

Task<base::Result<asio::ip::udp::socket>> SocketDialer::DialUDP(std::string address,
                                                                base::TimePoint deadline) const {
  return dialSocket<asio::ip::udp>(*this, "udp", std::move(address), deadline);
}

Task<base::Result<std::unique_ptr<NetConn>>> dialTCP(std::string address, std::string local,
                                                     base::TimePoint deadline) {
  if (DialTCPOverride) {
    const DialTCPFunc dial = DialTCPOverride;
    co_return co_await dial("tcp", std::move(address), deadline);
  }
  const SocketDialer d = newDialer(LocalIP(local));
  auto sock = co_await d.DialTCP(std::move(address), deadline);
  if (!sock) co_return sock.error();
  co_return WrapTCPSocket(std::move(*sock));
}

}  // namespace internal

namespace {

// The dial coroutines take their settings by value: a coroutine starts when it is
// awaited, and the dialer that made it need not live that long.

Task<base::Result<std::unique_ptr<Conn>>> dialTCPConn(std::string addr, std::string local,
                                                      base::TimePoint deadline) {
  auto conn = co_await internal::dialTCP(std::move(addr), std::move(local), deadline);
  if (!conn) co_return conn.error();
  co_return NewTCPConn(std::move(*conn));
}

Task<base::Result<std::unique_ptr<Conn>>> dialUDPConn(std::string addr, std::string local,
                                                      base::TimePoint deadline) {
  const internal::SocketDialer d = internal::newDialer(internal::LocalIP(local));
  auto sock = co_await d.DialUDP(std::move(addr), deadline);
  if (!sock) co_return sock.error();
  std::error_code ignored;  // the kernel may cap the sizes; that is fine
  sock->set_option(asio::socket_base::receive_buffer_size(kUDPSocketBuffer), ignored);
  sock->set_option(asio::socket_base::send_buffer_size(kUDPSocketBuffer), ignored);
  co_return NewUDPConn(std::move(*sock));
}

Task<base::Result<std::unique_ptr<Conn>>> dialReality(Reality r, base::TimePoint deadline) {
  auto conn = co_await internal::dialTCP(r.Addr, r.Local, deadline);
  if (!conn) co_return conn.error();
  internal::TuneTCPSocket(**conn);
  if (deadline != base::TimePoint{}) (void)(*conn)->SetDeadline(deadline);
  if (r.Fake) {
    (void)(*conn)->Close();
    co_return base::Error::New("fake: only on Linux and Android");
  }
  auto tls = co_await reality::realityClient(std::move(*conn), std::move(r.ServerName),
                                             std::move(r.PublicKey), r.ShortID);
  if (!tls) co_return tls.error();
  (void)(*tls)->SetDeadline(base::TimePoint{});
  co_return NewTCPConn(std::move(*tls));
}

}  // namespace

Task<base::Result<std::unique_ptr<Conn>>> TCP::Dial(base::TimePoint deadline) const {
  return dialTCPConn(Addr, Local, deadline);
}

Task<base::Result<std::unique_ptr<Conn>>> UDP::Dial(base::TimePoint deadline) const {
  return dialUDPConn(Addr, Local, deadline);
}

Task<base::Result<std::unique_ptr<Conn>>> Reality::Dial(base::TimePoint deadline) const {
  return dialReality(*this, deadline);
}

Task<base::Result<std::unique_ptr<NetConn>>> DialDirect(std::string network, std::string address) {
  const auto deadline = base::Now() + kDirectDialTimeout;
  const internal::SocketDialer d = internal::newDialer(std::nullopt);
  if (network == "tcp") {
    auto sock = co_await d.DialTCP(std::move(address), deadline);
    if (!sock) co_return sock.error();
    co_return WrapTCPSocket(std::move(*sock));
  }
  if (network == "udp") {
    auto sock = co_await d.DialUDP(std::move(address), deadline);
    if (!sock) co_return sock.error();
    co_return WrapUDPSocket(std::move(*sock));
  }
  co_return base::Error::New(
      fmt::format("dial {} {}: unknown network {}", network, address, network));
}

}  // namespace mirvak::transport
