// The UDP listener's reads behind a bottleneck: an upload whose datagrams reach the server
// one at a time (as a slow link hands them over) is still read in batches and acknowledged
// once per batch, and arrives byte for byte.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "net_fixture.h"
#include "server/destination.h"
#include "transport/dialers.h"

namespace mirvak::server {
namespace {

using namespace testing;
using asio::ip::udp;

// A link between one client and the server over loopback: what the client sends leaves for
// the server `delay` late and at most one datagram per `spacing` (the bottleneck); what the
// server sends goes back `delay` late.
class BottleneckLink {
 public:
  BottleneckLink(asio::io_context& io, const std::string& server, base::Duration delay,
                 base::Duration spacing)
      : client_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        server_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        up_(io, delay, spacing),
        down_(io, delay, base::Duration::zero()) {
    auto hp = SplitHostPort(server);
    server_.connect(udp::endpoint(asio::ip::make_address(hp->host), hp->port));
    asio::co_spawn(io, read(client_, up_, true), asio::detached);
    asio::co_spawn(io, read(server_, down_, false), asio::detached);
    asio::co_spawn(io, release(up_, server_, true), asio::detached);
    asio::co_spawn(io, release(down_, client_, false), asio::detached);
  }
  ~BottleneckLink() {
    *alive_ = false;
    asio::error_code ec;
    client_.close(ec);
    server_.close(ec);
    up_.timer.cancel();
    down_.timer.cancel();
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(client_.local_endpoint().port());
  }

 private:
  struct queue {
    queue(asio::io_context& io, base::Duration d, base::Duration s)
        : timer(io), delay(d), spacing(s) {}
    asio::steady_timer timer;
    base::Duration delay, spacing;
    std::deque<std::pair<base::TimePoint, base::Bytes>> q;
    base::TimePoint last{};
  };

  asio::awaitable<void> read(udp::socket& s, queue& q, bool fromClient) {
    auto alive = alive_;
    base::Bytes buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from,
                                                   asio::experimental::as_tuple(asio::use_awaitable));
      if (!*alive || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      if (fromClient) clientAddr_ = from;
      const base::TimePoint at = std::max(base::Now() + q.delay, q.last + q.spacing);
      q.last = at;
      q.q.emplace_back(at, base::Bytes(buf.begin(), buf.begin() + static_cast<long>(n)));
      q.timer.cancel();
    }
  }

  asio::awaitable<void> release(queue& q, udp::socket& out, bool toServer) {
    auto alive = alive_;
    for (;;) {
      q.timer.expires_at(q.q.empty() ? base::TimePoint::max() : q.q.front().first);
      (void)co_await q.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (!*alive) co_return;
      while (!q.q.empty() && q.q.front().first <= base::Now()) {
        asio::error_code ec;
        if (toServer) {
          out.send(asio::buffer(q.q.front().second), 0, ec);
        } else {
          out.send_to(asio::buffer(q.q.front().second), clientAddr_, 0, ec);
        }
        q.q.pop_front();
      }
    }
  }

  udp::socket client_, server_;
  queue up_, down_;
  udp::endpoint clientAddr_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

TEST(ServerUDPReads, AnUploadBehindABottleneckIsReadAndAcknowledgedInBatches) {
  Options o = LoopbackOptions();
  o.allowPrivate = true;
  ServerFixture f(o);
  // 40 ms of RTT, and about 100 Mbit/s of 1,350-byte datagrams.
  BottleneckLink link(f.io, f.udpAddr(), std::chrono::milliseconds(20),
                      std::chrono::microseconds(110));
  TCPPeer sink(f.io, TCPPeer::Behaviour::kBanner);
  auto d = f.Connect({{std::make_shared<transport::UDP>(link.addr(), "", 1), "udp"}});
  ASSERT_TRUE(d);

  const base::Bytes data = Pattern(3 << 20, 12);
  const ServerStats before = f.srv->Stats();
  const session::Stats sent0 = d->Stats();
  Exchange ex = f.Talk(d, sink.addr(), data, std::chrono::seconds(30));
  EXPECT_EQ(ex.err, "");
  ASSERT_TRUE(RunUntil(f.io, [&] { return sink.received.size() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(sink.received[0] == data) << "the destination got " << sink.received[0].size()
                                        << " bytes, not the " << data.size() << " sent";

  const ServerStats after = f.srv->Stats();
  const session::Stats sent1 = d->Stats();
  const double reads = static_cast<double>(after.udpReads - before.udpReads);
  const double datagrams = static_cast<double>(after.udpDatagrams - before.udpDatagrams);
  const double up = static_cast<double>(sent1.PacketsSent - sent0.PacketsSent);
  const double down = static_cast<double>(sent1.PacketsRecv - sent0.PacketsRecv);
  ASSERT_GT(up, 2000);
  // Read one at a time as they come, the datagrams would take a read each and an ACK for
  // every second one.
  EXPECT_GE(datagrams / reads, 4) << datagrams << " datagrams in " << reads << " reads";
  EXPECT_LE(down * 4, up) << "the server sent " << down << " packets for " << up;
}

}  // namespace
}  // namespace mirvak::server
