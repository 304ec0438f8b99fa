// The client handshake over UDP against the real server when the datagram it reads first is
// not the reply: the reply was lost (the server's first session packet comes next), or a
// stranger sent a datagram of its own into the new flow. Either is dropped, and message 1
// goes out again on its schedule until the reply comes.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <map>
#include <memory>
#include <string>

#include "base/rand.h"
#include "net_fixture.h"
#include "session_net/context.h"
#include "session_net/driver.h"
#include "session_net/fault_conn.h"
#include "session_net/handshake.h"
#include "session_net/hello.h"
#include "transport/dialers.h"

namespace mirvak::session {
namespace {

using namespace std::chrono_literals;
using server::testing::ServerFixture;
using testing::FaultDialer;
using testing::RunTask;
using testing::RunUntil;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// A UDP relay on loopback in front of the server that, for every new client flow, first sends
// the client 64 random bytes of its own, then relays both ways.
class InjectingRelay {
 public:
  InjectingRelay(asio::io_context& io, std::string server)
      : io_(io), front_(std::make_shared<asio::ip::udp::socket>(
                     io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    const auto colon = server.rfind(':');
    server_ = asio::ip::udp::endpoint(asio::ip::make_address(server.substr(0, colon)),
                                      static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))));
    asio::co_spawn(io_, frontLoop(alive_), asio::detached);
  }
  ~InjectingRelay() {
    *alive_ = false;
    std::error_code ec;
    front_->close(ec);
    for (auto& [ep, up] : flows_) up->close(ec);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(front_->local_endpoint().port()); }
  int injected = 0;

 private:
  using Socket = std::shared_ptr<asio::ip::udp::socket>;
  asio::awaitable<void> frontLoop(std::shared_ptr<bool> alive) {
    base::Bytes buf(65536);
    Socket front = front_;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await front->async_receive_from(asio::buffer(buf), from, kAsTuple);
      if (!*alive || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      Socket& up = flows_[from];
      if (!up) {
        up = std::make_shared<asio::ip::udp::socket>(io_);
        std::error_code cec;
        up->open(asio::ip::udp::v4(), cec);
        up->connect(server_, cec);
        base::Bytes noise(64);
        base::SecureRandom(noise);
        (void)co_await front->async_send_to(asio::buffer(noise), from, kAsTuple);
        injected++;
        asio::co_spawn(io_, backLoop(alive, up, from), asio::detached);
      }
      (void)co_await up->async_send(asio::buffer(buf.data(), n), kAsTuple);
    }
  }
  asio::awaitable<void> backLoop(std::shared_ptr<bool> alive, Socket up,
                                 asio::ip::udp::endpoint client) {
    base::Bytes buf(65536);
    Socket front = front_;
    for (;;) {
      auto [ec, n] = co_await up->async_receive(asio::buffer(buf), kAsTuple);
      if (!*alive || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      (void)co_await front->async_send_to(asio::buffer(buf.data(), n), client, kAsTuple);
    }
  }

  asio::io_context& io_;
  Socket front_;
  asio::ip::udp::endpoint server_;
  std::map<asio::ip::udp::endpoint, Socket> flows_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

Config nominalTimers() {
  Config c;
  c.HandshakeTimeout = 5s;
  c.Rand = [] { return 0.5; };  // jitter factor 1: message 1 again after exactly 500 ms
  return c;
}

TEST(HandshakeOverUDP, LostReplyIsRepeatedOnTheRetransmission) {
  ServerFixture f;
  auto dialer = std::make_shared<FaultDialer>(std::make_shared<transport::UDP>(f.udpAddr()));
  dialer->next = std::make_shared<testing::Faults>();
  dialer->next->dropFirstReads = 1;  // the reply to the first message 1
  hello ch;
  ch.window = kDefaultStreamWindow;
  const base::TimePoint t0 = base::Now();
  auto r = RunTask(f.io, clientHandshake(Context::Background(f.io.get_executor()), *dialer,
                                         testing::ServerKeys().Public, testing::ClientKeys(), ch,
                                         nominalTimers()));
  ASSERT_TRUE(r.has_value()) << "the handshake did not finish";
  ASSERT_TRUE(*r) << r->error().Message();
  EXPECT_EQ((*r)->sh.mode, kModeNew);
  EXPECT_NEAR(seconds(base::Now() - t0), 0.5, 0.2) << "answered after the retransmission";
  const testing::Faults& seen = *(*dialer->dials)[0].faults;
  EXPECT_EQ(seen.written, 2u) << "message 1 twice";
  EXPECT_EQ(seen.dropFirstReads, 0) << "the reply was dropped";
  (void)(*r)->conn->Close();
}

TEST(HandshakeOverUDP, AStrangersDatagramInEachNewFlowDoesNotEndTheRace) {
  ServerFixture f;
  InjectingRelay relay(f.io, f.udpAddr());
  Config cfg = nominalTimers();
  std::vector<Dial> dials{{std::make_shared<transport::UDP>(relay.addr(), "", 3), "udp"}};
  auto r = RunTask(f.io, ClientMulti(Context::Background(f.io.get_executor()), dials,
                                     testing::ServerKeys().Public, testing::ClientKeys(), cfg),
                   10s);
  ASSERT_TRUE(r.has_value()) << "ClientMulti did not finish";
  ASSERT_TRUE(*r) << r->error().Message();
  std::shared_ptr<Driver> d = **r;
  EXPECT_GE(relay.injected, 1);
  EXPECT_EQ(d->NumPaths(), 1);
  // The server holds the one session the race made.
  EXPECT_TRUE(RunUntil(f.io, [&] { return f.srv->Stats().sessions == 1; }, 5s));
  (void)d->Close();
  testing::RunFor(f.io, 100ms);
}

}  // namespace
}  // namespace mirvak::session
