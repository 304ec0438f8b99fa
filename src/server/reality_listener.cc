#include "server/reality_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>

#include "server/reality_tls.h"
#include "transport/reality/tls_conn.h"
#include "transport/socket.h"

namespace mirvak::server {

namespace {
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copies one direction until its end, then ends the other side's sending direction.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    (void)w;
    if (wec) {
      asio::error_code ignored;
      from.shutdown(tcp::socket::shutdown_receive, ignored);
      break;
    }
  }
  asio::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}
}  // namespace

RealityGate::RealityGate(RealityOptions opts, base::LogFunc logf)
    : opts_(std::move(opts)), logf_(std::move(logf)) {}

asio::awaitable<std::unique_ptr<transport::NetConn>> RealityGate::Accept(tcp::socket sock) {
  auto self = shared_from_this();
  const auto ex = sock.get_executor();
  base::Bytes head;
  head.reserve(2048);
  std::size_t recordLen = 0;
  FirstRecord state = FirstRecord::kNeedMore;
  {
    asio::steady_timer timer(ex);
    timer.expires_after(opts_.firstRecordTimeout);
    std::uint8_t buf[4096];
    while (state == FirstRecord::kNeedMore) {
      // Never read past the first record: what follows belongs to the TLS server.
      std::size_t want = 5 - std::min<std::size_t>(head.size(), 5);
      if (head.size() >= 5) want = 5 + ((std::size_t{head[3]} << 8) | head[4]) - head.size();
      auto got = co_await (sock.async_read_some(asio::buffer(buf, std::min(want, sizeof buf)), kTuple) ||
                           timer.async_wait(kTuple));
      if (got.index() == 1) break;  // silence: the real site may wait as long as it likes
      auto [ec, n] = std::get<0>(got);
      if (ec) co_return nullptr;  // the visitor went away
      head.insert(head.end(), buf, buf + n);
      state = CheckFirstRecord(head, &recordLen);
    }
  }

  if (state == FirstRecord::kComplete) {
    // Why a stranger was refused stays unsaid: the real site answers it, that is all.
    auto client = Authenticate(opts_.auth, base::ByteView(head).subspan(5, recordLen - 5),
                               unixNow(), replay_);
    if (client) {
      auto cert = MakeRealityCert(client->serverName, client->authKey);
      if (!cert) {
        base::LogTo(logf_, "reality: {}", cert.error().Message());
        co_return nullptr;
      }
      auto engine = TLSServer::New(*cert);
      if (!engine) {
        base::LogTo(logf_, "reality: {}", engine.error().Message());
        co_return nullptr;
      }
      auto tls = std::make_unique<transport::reality::TLSConn>(
          transport::WrapTCPSocket(std::move(sock)), std::move(*engine));
      (void)tls->SetDeadline(base::Now() + opts_.handshakeTimeout);
      base::Error err = tls->Preload(head);
      if (!err) err = co_await tls->Handshake({});
      if (err) {
        base::LogTo(logf_, "reality: handshake with {}: {}", tls->RemoteAddr(), err.Message());
        (void)tls->Close();
        co_return nullptr;
      }
      (void)tls->SetDeadline(base::TimePoint{});
      co_return std::unique_ptr<transport::NetConn>(std::move(tls));
    }
  }
  asio::co_spawn(ex, splice(self, std::move(sock), std::move(head)), asio::detached);
  co_return nullptr;
}

asio::awaitable<void> RealityGate::splice(std::shared_ptr<RealityGate> self, tcp::socket sock,
                                          base::Bytes head) {
  const auto ex = sock.get_executor();
  tcp::socket up(ex);
  {
    tcp::resolver resolver(ex);
    std::string host = self->opts_.target, port;
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
    asio::error_code cec = rec;
    if (!rec) {
      cec = asio::error::host_not_found;
      for (const auto& r : results) {
        asio::error_code ignored;
        up.close(ignored);
        auto [e] = co_await up.async_connect(r.endpoint(), kTuple);
        cec = e;
        if (!e) break;
      }
    }
    if (cec) {
      base::LogTo(self->logf_, "reality: target {}: {}", self->opts_.target, cec.message());
      co_return;  // both sockets close
    }
  }
  asio::error_code ignored;
  up.set_option(tcp::no_delay(true), ignored);
  sock.set_option(tcp::no_delay(true), ignored);
  if (!head.empty()) {
    auto [wec, w] = co_await asio::async_write(up, asio::buffer(head), kTuple);
    (void)w;
    if (wec) co_return;
  }
  co_await (pump(sock, up) && pump(up, sock));
}

}  // namespace mirvak::server
