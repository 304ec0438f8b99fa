// Deadlines, cancellation and close on both kinds of packet connection.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "test_util.h"
#include "transport/dialers.h"

namespace mirvak::transport {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::Pattern;
using testing::RunTask;
using testing::RunUntil;

}  // namespace

// Test names show the kind, not its bytes.
std::ostream& operator<<(std::ostream& os, Kind k) { return os << String(k); }

namespace {

// A dialled connection of either kind and a raw socket on the far side.
class ConnPairTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kStream) {
      tcpListener_.set_option(asio::socket_base::receive_buffer_size(8192));
      auto dialed = RunTask(io_, TCP(JoinHostPort(tcpListener_.local_endpoint().address(),
                                                  tcpListener_.local_endpoint().port()))
                                     .Dial({}));
      ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
      conn_ = std::move(*dialed);
      tcpListener_.accept(tcpPeer_);
    } else {
      auto dialed = RunTask(io_, UDP(JoinHostPort(udpPeer_.local_endpoint().address(),
                                                  udpPeer_.local_endpoint().port()))
                                     .Dial({}));
      ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
      conn_ = std::move(*dialed);
      // The far side learns the client's address from a first datagram.
      ASSERT_FALSE(RunTask(io_, conn_->WritePacket(Pattern(1))));
      base::Bytes probe(10);
      udpPeer_.receive_from(asio::buffer(probe), udpClient_);
    }
  }
  // Sends one packet from the far side.
  void peerSend(const base::Bytes& p) {
    if (GetParam() == Kind::kStream) {
      asio::write(tcpPeer_, asio::buffer(Frame(p)));
    } else {
      udpPeer_.send_to(asio::buffer(p), udpClient_);
    }
  }
  // Reads one packet and expects it to be p.
  void expectPacket(const base::Bytes& p) {
    base::Bytes buf(2048);
    auto n = RunTask(io_, conn_->ReadPacket(buf));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), p);
  }
  // Starts a read in its own coroutine, cancellable through sig_.
  void startRead() {
    asio::co_spawn(
        io_, [&]() -> Task<void> { pending_ = co_await conn_->ReadPacket(readBuf_); },
        asio::bind_cancellation_slot(sig_.slot(), asio::detached));
  }
  // Runs `action` on the loop after `delay`, while the read is pending.
  void after(base::Duration delay, std::function<void()> action) {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([timer, action = std::move(action)](std::error_code) { action(); });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor tcpListener_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::socket tcpPeer_{io_};
  asio::ip::udp::socket udpPeer_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::udp::endpoint udpClient_;
  std::unique_ptr<Conn> conn_;
  asio::cancellation_signal sig_;
  base::Bytes readBuf_ = base::Bytes(2048);
  std::optional<base::Result<std::size_t>> pending_;
};

TEST_P(ConnPairTest, ReadTimesOutAndWorksAgainOnceCleared) {
  const auto start = base::Now();
  ASSERT_FALSE(conn_->SetDeadline(start + 50ms));
  base::Bytes buf(2048);
  auto n = RunTask(io_, conn_->ReadPacket(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), kTimeout)) << n.error().Message();
  EXPECT_EQ(n.error().Message(), "i/o timeout");
  EXPECT_GE(base::Now() - start, 50ms);

  ASSERT_FALSE(conn_->SetDeadline({}));
  const auto p = Pattern(300, 4);
  peerSend(p);
  expectPacket(p);
}

TEST_P(ConnPairTest, PassedDeadlineFailsEveryOperationAtOnce) {
  ASSERT_FALSE(conn_->SetDeadline(base::Now() - 1s));
  base::Bytes buf(2048);
  auto n = RunTask(io_, conn_->ReadPacket(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), kTimeout)) << n.error().Message();
  const auto p = Pattern(40, 2);
  EXPECT_TRUE(base::Is(RunTask(io_, conn_->WritePacket(p)), kTimeout));
  const base::ByteView batch[] = {p, p};
  auto res = RunTask(io_, conn_->WritePackets(batch));
  EXPECT_EQ(res.sent, 0u);
  EXPECT_TRUE(base::Is(res.err, kTimeout));
  // Nothing went out: after clearing, the far side's first packet is the next one sent.
  ASSERT_FALSE(conn_->SetDeadline({}));
  const auto q = Pattern(41, 3);
  ASSERT_FALSE(RunTask(io_, conn_->WritePacket(q)));
  if (GetParam() == Kind::kStream) {
    EXPECT_EQ(testing::ReadExactly(tcpPeer_, 2 + q.size()), Frame(q));
  } else {
    base::Bytes got(100);
    got.resize(udpPeer_.receive(asio::buffer(got)));
    EXPECT_EQ(got, q);
  }
}

TEST_P(ConnPairTest, SetDeadlineWakesAPendingRead) {
  startRead();
  after(20ms, [&] { ASSERT_FALSE(conn_->SetDeadline(base::Now())); });
  ASSERT_TRUE(RunUntil(io_, [&] { return pending_.has_value(); }));
  ASSERT_FALSE(pending_->ok());
  EXPECT_TRUE(base::Is(pending_->error(), kTimeout)) << pending_->error().Message();
}

TEST_P(ConnPairTest, CancellationEndsAReadAndLosesNothing) {
  startRead();
  after(20ms, [&] { sig_.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(RunUntil(io_, [&] { return pending_.has_value(); }));
  ASSERT_FALSE(pending_->ok());
  EXPECT_TRUE(base::Is(pending_->error(), kCanceled)) << pending_->error().Message();
  const auto p = Pattern(77, 9);
  peerSend(p);
  expectPacket(p);
}

TEST_P(ConnPairTest, CloseEndsAReadAndEveryLaterOperation) {
  startRead();
  after(20ms, [&] { ASSERT_FALSE(conn_->Close()); });
  ASSERT_TRUE(RunUntil(io_, [&] { return pending_.has_value(); }));
  ASSERT_FALSE(pending_->ok());
  EXPECT_TRUE(base::Is(pending_->error(), kClosed)) << pending_->error().Message();
  EXPECT_EQ(pending_->error().Message(), "use of closed network connection");

  EXPECT_TRUE(base::Is(conn_->Close(), kClosed));
  EXPECT_TRUE(base::Is(conn_->SetDeadline({}), kClosed));
  EXPECT_TRUE(base::Is(RunTask(io_, conn_->WritePacket(Pattern(3))), kClosed));
  auto n = RunTask(io_, conn_->ReadPacket(readBuf_));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), kClosed));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnPairTest, ::testing::Values(Kind::kStream, Kind::kDatagram),
                         [](const auto& p) { return std::string(String(p.param)); });

class StreamDeadlineTest : public ConnPairTest {};

TEST_P(StreamDeadlineTest, TimeoutInsideAFrameKeepsTheFraming) {
  const auto p = Pattern(100, 6);
  const auto f = Frame(p);
  asio::write(tcpPeer_, asio::buffer(f.data(), 12));
  ASSERT_FALSE(conn_->SetDeadline(base::Now() + 50ms));
  base::Bytes buf(2048);
  auto n = RunTask(io_, conn_->ReadPacket(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), kTimeout)) << n.error().Message();

  asio::write(tcpPeer_, asio::buffer(f.data() + 12, f.size() - 12));
  ASSERT_FALSE(conn_->SetDeadline({}));
  expectPacket(p);
}

// A write that the deadline cuts inside a frame leaves the far side unable to find the
// next length: later writes keep failing rather than sending garbage.
TEST_P(StreamDeadlineTest, WriteCutInsideAFrameBreaksTheWriteSide) {
  std::vector<base::Bytes> packets(80, Pattern(65535, 1));
  const std::vector<base::ByteView> views(packets.begin(), packets.end());
  ASSERT_FALSE(conn_->SetDeadline(base::Now() + 50ms));
  auto res = RunTask(io_, conn_->WritePackets(views));
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(base::Is(res.err, kTimeout)) << res.err.Message();
  EXPECT_LT(res.sent, packets.size());

  ASSERT_FALSE(conn_->SetDeadline({}));
  auto again = RunTask(io_, conn_->WritePacket(Pattern(10)));
  EXPECT_TRUE(base::Is(again, kTimeout)) << again.Message();
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamDeadlineTest, ::testing::Values(Kind::kStream),
                         [](const auto& p) { return std::string(String(p.param)); });

}  // namespace
}  // namespace mirvak::transport
