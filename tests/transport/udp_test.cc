// Datagram connections: UDP dials, one packet per datagram, batches, cut datagrams.

#include "test_util.h"
#include "transport/dialers.h"

namespace mirvak::transport {
namespace {

using testing::Pattern;
using testing::RunTask;

// The server is bound before SetUp dials it. It learns the client's address only by receiving, so
// a test has to write through conn_ and call serverReceive() before it can reply to client_.
class UDPLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests may send a whole batch before the server reads anything, so the queue needs room for
    // all of it.
    server_.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    auto dialed = RunTask(io_, UDP(addr()).Dial({}));
    ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
    conn_ = std::move(*dialed);
  }
  std::string addr() const { return JoinHostPort(server_.local_endpoint().address(), port()); }
  std::uint16_t port() const { return server_.local_endpoint().port(); }
  // Receives one datagram on the server; remembers the client's address.
  base::Bytes serverReceive() {
    // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut on the
    // server's side.
    base::Bytes buf(70000);
    const std::size_t n = server_.receive_from(asio::buffer(buf), client_);
    buf.resize(n);
    return buf;
  }

  // Declared first so that it is destroyed last: server_ is built on it, and conn_ runs its
  // operations on it.
  asio::io_context io_;
  asio::ip::udp::socket server_{io_,
                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::udp::endpoint client_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(UDPLoopbackTest, OnePacketPerDatagramBothWays) {
  EXPECT_EQ(conn_->Kind(), Kind::kDatagram);
  // This size is not a limit on writes: the loop below sends 2000 bytes in one packet and expects
  // them whole.
  EXPECT_EQ(conn_->MaxPacketSize(), 1350u);
  EXPECT_EQ(conn_->RemoteAddr(), addr());

  // Starts with an empty packet, which must still leave as a datagram. These receives also fill in
  // client_, the destination of the replies further down.
  for (std::size_t n : {0u, 1u, 1350u, 2000u}) {
    SCOPED_TRACE(n);
    const auto p = Pattern(n, static_cast<std::uint8_t>(n));
    ASSERT_FALSE(RunTask(io_, conn_->WritePacket(p)));
    EXPECT_EQ(serverReceive(), p);
  }
  // Replies: each read gets exactly one datagram; one longer than the buffer is cut.
  struct Case {
    std::size_t size, bufSize, want;
  };
  // The 100-byte case follows the cut one deliberately: if the 952 bytes left over from 3000 were
  // kept, this read would return them instead.
  for (const Case c : {Case{0, 2048, 0}, Case{1350, 2048, 1350}, Case{2048, 2048, 2048},
                       Case{3000, 2048, 2048}, Case{100, 2048, 100}}) {
    SCOPED_TRACE(c.size);
    const auto p = Pattern(c.size, 5);
    server_.send_to(asio::buffer(p), client_);
    base::Bytes buf(c.bufSize);
    auto n = RunTask(io_, conn_->ReadPacket(buf));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    ASSERT_EQ(*n, c.want);
    EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.want)),
              base::Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(c.want)));
  }
}

TEST_F(UDPLoopbackTest, BatchSendsEveryPacketInOrder) {
  // More than one sendmmsg batch (64), with an empty packet in the middle.
  std::vector<base::Bytes> packets;
  // Groups of 64 split this into 64, 64 and 22 packets, with the empty one inside the second
  // group. The other lengths run from 100 to 249 without repeating, so a swapped or lost packet
  // already shows in its length.
  for (int i = 0; i < 150; ++i) {
    packets.push_back(
        Pattern(i == 70 ? 0 : 100 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
  }
  const std::vector<base::ByteView> views(packets.begin(), packets.end());
  auto res = RunTask(io_, conn_->WritePackets(views));
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.sent, packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(serverReceive(), packets[i]);
  }
}

TEST_F(UDPLoopbackTest, BatchStopsAtAFailingPacket) {
  // A datagram larger than UDP allows fails; the ones before it are sent.
  const auto a = Pattern(10, 1), b = Pattern(20, 2), huge = Pattern(70000), c = Pattern(30, 3);
  const std::vector<base::ByteView> views = {a, b, huge, c};
  auto res = RunTask(io_, conn_->WritePackets(views));
  // The count equals the index of the failing packet: views[0] and views[1] went out, views[2] is
  // the one in err.
  EXPECT_EQ(res.sent, 2u);
  ASSERT_TRUE(res.err);
  // rfind with position 0 tests for a prefix. The local port that comes next in the message
  // differs from run to run, so the comparison stops before it.
  EXPECT_EQ(res.err.Message().rfind("write udp 127.0.0.1:", 0), 0u) << res.err.Message();
  EXPECT_EQ(serverReceive(), a);
  EXPECT_EQ(serverReceive(), b);
}

TEST(UDPDialTest, LocalAddressIsBoundWhenItIsAnIPLiteral) {
  for (const char* local : {"127.0.0.1", "", "not-an-ip"}) {
    SCOPED_TRACE(local);
    asio::io_context io;
    asio::ip::udp::socket server(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto addr =
        JoinHostPort(server.local_endpoint().address(), server.local_endpoint().port());
    auto conn = RunTask(io, UDP(addr, local).Dial({}));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    const auto p = Pattern(33);
    ASSERT_FALSE(RunTask(io, (*conn)->WritePacket(p)));
    base::Bytes buf(100);
    asio::ip::udp::endpoint from;
    buf.resize(server.receive_from(asio::buffer(buf), from));
    EXPECT_EQ(buf, p);
    EXPECT_EQ(from.address().to_string(), "127.0.0.1");
  }
}

TEST(UDPDialTest, RefusedPeerShowsOnRead) {
  asio::io_context io;
  std::string addr;
  {
    // Binding and then leaving the scope yields a port that was just valid and now has no
    // listener.
    asio::ip::udp::socket gone(io, {asio::ip::make_address("127.0.0.1"), 0});
    addr = JoinHostPort(gone.local_endpoint().address(), gone.local_endpoint().port());
  }
  auto conn = RunTask(io, UDP(addr).Dial({}));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // The write itself succeeds, since UDP learns of the closed port only from the ICMP reply. That
  // reply leaves an error on the connected socket, and the read below returns it.
  ASSERT_FALSE(RunTask(io, (*conn)->WritePacket(Pattern(5))));
  base::Bytes buf(2048);
  auto n = RunTask(io, (*conn)->ReadPacket(buf));
  ASSERT_FALSE(n.ok());
  const std::string& msg = n.error().Message();
  EXPECT_EQ(msg.rfind("read udp 127.0.0.1:", 0), 0u) << msg;
  const std::string tail = "->" + addr + ": connection refused";
  // Without this check a shorter message would make the unsigned subtraction below wrap, and
  // substr would throw instead of the test failing with a clear message.
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);
}

}  // namespace
}  // namespace mirvak::transport
