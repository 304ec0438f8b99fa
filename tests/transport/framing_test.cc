// Stream framing: each packet behind its 2-byte big-endian length, over a scripted byte
// stream (exact chunk boundaries) and over loopback TCP.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <variant>

#include "test_util.h"
#include "transport/dialers.h"
#include "transport/protect.h"

namespace mirvak::transport {
namespace {

using testing::Frame;
using testing::Pattern;
using testing::RunTask;
using testing::ScriptedNetConn;

base::Bytes Concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads packets until the first error; returns the packets and the error's text.
struct ReadAll {
  std::vector<base::Bytes> packets;
  std::string err;
};
Task<ReadAll> readAll(Conn& c, std::size_t bufSize) {
  ReadAll out;
  base::Bytes buf(bufSize);
  for (int i = 0; i < 100; ++i) {
    auto n = co_await c.ReadPacket(buf);
    if (!n) {
      out.err = n.error().Message();
      co_return out;
    }
    out.packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

TEST(StreamFramingTest, ReadsScriptedStreams) {
  const auto p300 = Pattern(300, 1), p3 = Pattern(3, 2), p100 = Pattern(100, 3),
             p10 = Pattern(10, 4), big = Pattern(65535, 5);
  std::vector<base::Bytes> bytewise;
  for (auto b : Frame(p300)) bytewise.push_back({b});
  struct Case {
    std::string name;
    std::vector<base::Bytes> chunks;
    base::Error end;
    std::size_t bufSize;
    std::vector<base::Bytes> want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"two frames in one chunk", {Concat({Frame(p3), Frame({})})}, kEOF, 2048, {p3, {}}, "EOF"},
      {"one byte per read", bytewise, kEOF, 2048, {p300}, "EOF"},
      {"header split from body", {{0x00}, {0x03}, p3}, kEOF, 2048, {p3}, "EOF"},
      {"largest frame", {Frame(big)}, kEOF, 65535, {big}, "EOF"},
      {"end after one length byte", {{0x00}}, kEOF, 2048, {}, "unexpected EOF"},
      {"end inside the body", {{0x00, 0x05, 0x01, 0x02}}, kEOF, 2048, {}, "unexpected EOF"},
      {"end after a whole frame", {Frame(p3), {0x01}}, kEOF, 2048, {p3}, "unexpected EOF"},
      {"packet longer than the buffer is consumed",
       {Concat({Frame(p100), Frame(p10)})},
       kEOF,
       50,
       {},
       "packet of 100 bytes exceeds buffer of 50"},
      {"read error passes unchanged",
       {{0x00, 0x03, 0x01}},
       base::Error::New("read tcp 1->2: connection reset by peer"),
       2048,
       {},
       "read tcp 1->2: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto conn = NewTCPConn(std::make_unique<ScriptedNetConn>(c.chunks, c.end));
    auto got = RunTask(io, readAll(*conn, c.bufSize));
    EXPECT_EQ(got.packets, c.want);
    EXPECT_EQ(got.err, c.wantErr);
  }
}

TEST(StreamFramingTest, OversizedPacketInReadLeavesNextFrameReadable) {
  asio::io_context io;
  const auto p100 = Pattern(100, 3), p10 = Pattern(10, 4);
  auto conn = NewTCPConn(std::make_unique<ScriptedNetConn>(
      std::vector<base::Bytes>{Concat({Frame(p100), Frame(p10)})}));
  base::Bytes small(50);
  auto first = RunTask(io, conn->ReadPacket(small));
  ASSERT_FALSE(first.ok());
  auto second = RunTask(io, conn->ReadPacket(small));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(base::Bytes(small.begin(), small.begin() + 10), p10);
}

TEST(StreamFramingTest, EverySplitOfAStreamReadsTheSamePackets) {
  const std::vector<base::Bytes> packets = {{}, Pattern(1, 9), Pattern(1000, 7)};
  const auto stream = Concat({Frame(packets[0]), Frame(packets[1]), Frame(packets[2])});
  for (std::size_t k = 0; k <= stream.size(); ++k) {
    SCOPED_TRACE(k);
    asio::io_context io;
    std::vector<base::Bytes> chunks = {base::Bytes(stream.begin(), stream.begin() + k),
                                       base::Bytes(stream.begin() + k, stream.end())};
    std::erase_if(chunks, [](const base::Bytes& b) { return b.empty(); });
    auto conn = NewTCPConn(std::make_unique<ScriptedNetConn>(chunks));
    auto got = RunTask(io, readAll(*conn, 2048));
    ASSERT_EQ(got.packets, packets);
    ASSERT_EQ(got.err, "EOF");
  }
}

TEST(StreamFramingTest, WritesLengthThenPacketInOneWrite) {
  for (std::size_t n : {0u, 1u, 255u, 256u, 1350u, 16448u, 65535u}) {
    SCOPED_TRACE(n);
    asio::io_context io;
    auto scripted = std::make_unique<ScriptedNetConn>(std::vector<base::Bytes>{});
    auto record = scripted->record;
    auto conn = NewTCPConn(std::move(scripted));
    const auto p = Pattern(n, 11);
    auto err = RunTask(io, conn->WritePacket(p));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(record->written, Frame(p));
    EXPECT_EQ(record->writeCalls, 1);
  }
  // The two edges spelled out.
  asio::io_context io;
  auto scripted = std::make_unique<ScriptedNetConn>(std::vector<base::Bytes>{});
  auto record = scripted->record;
  auto conn = NewTCPConn(std::move(scripted));
  ASSERT_FALSE(RunTask(io, conn->WritePacket({})));
  ASSERT_FALSE(RunTask(io, conn->WritePacket(Pattern(65535))));
  ASSERT_EQ(record->written.size(), 2u + 2u + 65535u);
  EXPECT_EQ(record->written[0], 0x00);
  EXPECT_EQ(record->written[1], 0x00);
  EXPECT_EQ(record->written[2], 0xFF);
  EXPECT_EQ(record->written[3], 0xFF);
}

TEST(StreamFramingTest, OversizedWriteFailsAndWritesNothing) {
  asio::io_context io;
  auto scripted = std::make_unique<ScriptedNetConn>(std::vector<base::Bytes>{});
  auto record = scripted->record;
  auto conn = NewTCPConn(std::move(scripted));
  auto err = RunTask(io, conn->WritePacket(Pattern(65536)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "packet of 65536 bytes exceeds 65535");
  EXPECT_TRUE(record->written.empty());
  // The connection stays usable.
  const auto p = Pattern(20);
  ASSERT_FALSE(RunTask(io, conn->WritePacket(p)));
  EXPECT_EQ(record->written, Frame(p));
}

TEST(StreamFramingTest, BatchWritesWholeFramesUpToAnOversizedPacket) {
  asio::io_context io;
  auto scripted = std::make_unique<ScriptedNetConn>(std::vector<base::Bytes>{});
  auto record = scripted->record;
  auto conn = NewTCPConn(std::move(scripted));
  const auto a = Pattern(5, 1), b = Pattern(0), big = Pattern(70000), c = Pattern(7, 2);
  const std::vector<base::ByteView> batch = {a, b, big, c};
  auto res = RunTask(io, conn->WritePackets(batch));
  EXPECT_EQ(res.sent, 2u);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Message(), "packet of 70000 bytes exceeds 65535");
  EXPECT_EQ(record->written, Concat({Frame(a), Frame(b)}));
  EXPECT_EQ(record->writeCalls, 1);
}

TEST(StreamFramingTest, PassesCloseAndAddressToTheStream) {
  asio::io_context io;
  auto scripted = std::make_unique<ScriptedNetConn>(std::vector<base::Bytes>{});
  auto record = scripted->record;
  auto conn = NewTCPConn(std::move(scripted));
  EXPECT_EQ(conn->Kind(), Kind::kStream);
  EXPECT_EQ(conn->MaxPacketSize(), 16448u);
  EXPECT_EQ(conn->RemoteAddr(), "scripted:1");
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(record->closed);
  EXPECT_TRUE(base::Is(conn->Close(), kClosed));
}

// Loopback TCP: a dialled TCP connection against a raw socket on the far side.
class TCPLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peerReceiveBuffer_ > 0) {
      // Set on the listener so the accepted socket starts with it (window scaling and
      // the first advertised window follow it).
      listener_.acceptor.set_option(asio::socket_base::receive_buffer_size(peerReceiveBuffer_));
    }
    auto dialed = RunTask(io_, TCP(listener_.Addr()).Dial({}));
    ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
    conn_ = std::move(*dialed);
    listener_.acceptor.accept(peer_);
  }
  asio::io_context io_;
  testing::TCPListener listener_{io_};
  asio::ip::tcp::socket peer_{io_};
  std::unique_ptr<Conn> conn_;
  int peerReceiveBuffer_ = 0;
};

// The far side's receive buffer is small, so that the writers' sends fill the socket and
// suspend part-way through a gathered write.
class TCPSmallWindowTest : public TCPLoopbackTest {
 protected:
  TCPSmallWindowTest() { peerReceiveBuffer_ = 8192; }
};

TEST_F(TCPLoopbackTest, PacketsTravelFramedBothWays) {
  EXPECT_EQ(conn_->Kind(), Kind::kStream);
  EXPECT_EQ(conn_->MaxPacketSize(), 16448u);
  EXPECT_EQ(conn_->RemoteAddr(), listener_.Addr());

  std::vector<base::Bytes> packets;
  for (std::size_t n : {0u, 1u, 1350u, 16448u, 65535u}) packets.push_back(Pattern(n, 3));
  base::Bytes want;
  for (const auto& p : packets) {
    const auto f = Frame(p);
    want.insert(want.end(), f.begin(), f.end());
  }
  want.insert(want.end(), want.begin(), want.end());
  // The far side reads everything while the packets are written (one by one, then as
  // one batch).
  base::Bytes got(want.size());
  bool received = false;
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        co_await asio::async_read(peer_, asio::buffer(got), asio::use_awaitable);
        received = true;
      },
      asio::detached);
  for (const auto& p : packets) ASSERT_FALSE(RunTask(io_, conn_->WritePacket(p)));
  const std::vector<base::ByteView> batch(packets.begin(), packets.end());
  auto res = RunTask(io_, conn_->WritePackets(batch));
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.sent, packets.size());
  ASSERT_TRUE(testing::RunUntil(io_, [&] { return received; }));
  EXPECT_EQ(got, want);

  // The far side sends all frames in one write, ending with the first 3 bytes of one
  // more frame; its rest follows once the client has read the others.
  const auto last = Pattern(500, 8);
  const auto lastFrame = Frame(last);
  base::Bytes back(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(want.size() / 2));
  back.insert(back.end(), lastFrame.begin(), lastFrame.begin() + 3);
  bool sent = false;
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        co_await asio::async_write(peer_, asio::buffer(back), asio::use_awaitable);
        sent = true;
      },
      asio::detached);
  base::Bytes buf(65535);
  for (const auto& p : packets) {
    auto n = RunTask(io_, conn_->ReadPacket(buf));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), p);
  }
  ASSERT_TRUE(testing::RunUntil(io_, [&] { return sent; }));
  asio::write(peer_, asio::buffer(lastFrame.data() + 3, lastFrame.size() - 3));
  auto n = RunTask(io_, conn_->ReadPacket(buf));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), last);

  peer_.close();
  auto end = RunTask(io_, conn_->ReadPacket(buf));
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), kEOF)) << end.error().Message();
}

TEST(TCPSocketTuningTest, NewTCPConnTurnsNagleOffAndCapsUnsentData) {
  asio::io_context io;
  testing::TCPListener listener(io);
  asio::ip::tcp::socket client(io);
  client.connect(listener.acceptor.local_endpoint());
  const int fd = client.native_handle();
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  ASSERT_EQ(value, 0);
  auto conn = NewTCPConn(WrapTCPSocket(std::move(client)));
  len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_NE(value, 0);
#if defined(TCP_NOTSENT_LOWAT)
  len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len), 0);
  EXPECT_EQ(value, 65536);
#endif
}

// Two writers at once on a connection whose socket buffer is tiny, so that writes
// suspend part-way: every frame must arrive whole and each writer's packets in order.
TEST_F(TCPSmallWindowTest, ConcurrentWritersNeverInterleaveFrames) {
  constexpr int kPerWriter = 300;
  auto writer = [&](std::uint8_t id) -> Task<base::Error> {
    for (int i = 0; i < kPerWriter; ++i) {
      base::Bytes p = Pattern(1000 + static_cast<std::size_t>(i % 7) * 60, id);
      p[0] = id;
      p[1] = static_cast<std::uint8_t>(i >> 8);
      p[2] = static_cast<std::uint8_t>(i);
      if (i % 3 == 0) {
        const base::ByteView one[] = {p, p};
        auto r = co_await conn_->WritePackets(one);
        if (r.err) co_return r.err;
      } else if (auto err = co_await conn_->WritePacket(p)) {
        co_return err;
      }
    }
    co_return base::Error{};
  };
  std::vector<base::Error> results;
  int done = 0;
  for (std::uint8_t id : {1, 2}) {
    asio::co_spawn(
        io_,
        [&, id]() -> Task<void> {
          results.push_back(co_await writer(id));
          ++done;
        },
        asio::detached);
  }
  // The far side reads asynchronously on the same loop and checks every frame.
  std::map<int, int> next = {{1, 0}, {2, 0}};
  int frames = 0;
  std::string bad;
  const int wantFrames = 2 * (kPerWriter + (kPerWriter + 2) / 3);
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        for (; frames < wantFrames; ++frames) {
          std::uint8_t hdr[2];
          co_await asio::async_read(peer_, asio::buffer(hdr), asio::use_awaitable);
          base::Bytes p((std::size_t{hdr[0]} << 8) | hdr[1]);
          co_await asio::async_read(peer_, asio::buffer(p), asio::use_awaitable);
          const int id = p[0], i = (p[1] << 8) | p[2];
          base::Bytes want =
              Pattern(1000 + static_cast<std::size_t>(i % 7) * 60, static_cast<std::uint8_t>(id));
          want[0] = p[0];
          want[1] = p[1];
          want[2] = p[2];
          const bool dup = i % 3 == 0 && next[id] == i + 1;
          if (p != want || (!dup && next[id] != i)) {
            bad = "frame " + std::to_string(frames) + " from writer " + std::to_string(id);
            co_return;
          }
          next[id] = i + 1;
        }
      },
      asio::detached);
  testing::RunUntil(io_, [&] { return (done == 2 && frames == wantFrames) || !bad.empty(); });
  ASSERT_EQ(bad, "");
  ASSERT_EQ(done, 2);
  for (const auto& err : results) EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(frames, wantFrames);
}

}  // namespace
}  // namespace mirvak::transport
