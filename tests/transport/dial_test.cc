// Dialling: the protect hook, the stream-dial override, local addresses, DialDirect, dial
// deadlines and cancellation, and the address texts.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <cerrno>
#include <cstdio>

#include "test_util.h"
#include "transport/dialers.h"
#include "transport/internal.h"
#include "transport/protect.h"

namespace mirvak::transport {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::Pattern;
using testing::RunTask;
using testing::RunUntil;
using testing::ScriptedNetConn;

// Leaves the process-wide hooks unset again, whatever the test did.
struct HookGuard {
  HookGuard() { reset(); }
  ~HookGuard() { reset(); }
  static void reset() {
    Protect = nullptr;
    DialTCPOverride = nullptr;
  }
};

template <typename T>
base::Error errorOf(const base::Result<T>& r) {
  return r.ok() ? base::Error{} : r.error();
}

Task<base::Error> dialTCP(std::string addr) { co_return errorOf(co_await TCP(addr).Dial({})); }
Task<base::Error> dialTCPLocal(std::string addr) {
  co_return errorOf(co_await TCP(addr, "127.0.0.1").Dial({}));
}
Task<base::Error> dialUDP(std::string addr) { co_return errorOf(co_await UDP(addr).Dial({})); }
Task<base::Error> dialDirectTCP(std::string addr) {
  co_return errorOf(co_await DialDirect("tcp", addr));
}
Task<base::Error> dialDirectUDP(std::string addr) {
  co_return errorOf(co_await DialDirect("udp", addr));
}
Task<base::Error> dialReality(std::string addr) {
  Reality r;
  r.Addr = addr;
  r.ServerName = "www.example.com";
  r.PublicKey = base::Bytes(32, 7);
  co_return errorOf(co_await r.Dial({}));
}

bool descriptorClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Whether a connection is waiting on the listener (without blocking).
bool pendingConnection(asio::ip::tcp::acceptor& acceptor) {
  acceptor.non_blocking(true);
  asio::ip::tcp::socket s(acceptor.get_executor());
  std::error_code ec;
  acceptor.accept(s, ec);
  acceptor.non_blocking(false);
  return !ec;
}

TEST(ProtectTest, AFailingHookFailsEveryDialAndLeavesNothingOpen) {
  HookGuard guard;
  const auto protectErr = base::Error::New("protect: no physical interface");
  struct Case {
    const char* name;
    const char* net;
    Task<base::Error> (*dial)(std::string);
  };
  for (const Case c :
       {Case{"TCP", "tcp", dialTCP}, Case{"TCP with Local", "tcp", dialTCPLocal},
        Case{"UDP", "udp", dialUDP}, Case{"DialDirect tcp", "tcp", dialDirectTCP},
        Case{"DialDirect udp", "udp", dialDirectUDP}, Case{"Reality", "tcp", dialReality}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testing::TCPListener listener(io);
    asio::ip::udp::socket udpServer(io, {asio::ip::make_address("127.0.0.1"), listener.Port()});
    std::vector<int> fds;
    Protect = [&](int fd) {
      fds.push_back(fd);
      return protectErr;
    };
    auto err = RunTask(io, c.dial(listener.Addr()));
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, protectErr));
    EXPECT_EQ(err.Message(), std::string("dial ") + c.net + " " + listener.Addr() +
                                 ": protect: no physical interface");
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(descriptorClosed(fds[0]));
    EXPECT_FALSE(pendingConnection(listener.acceptor));
  }
}

TEST(ProtectTest, HookSeesEverySocketBeforeItIsBoundOrConnected) {
  HookGuard guard;
  asio::io_context io;
  testing::TCPListener listener(io);
  asio::ip::udp::socket udpServer(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto udpAddr =
      JoinHostPort(udpServer.local_endpoint().address(), udpServer.local_endpoint().port());
  std::vector<std::string> seen;
  Protect = [&](int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const auto port = reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
    seen.push_back(connected ? "connected" : port != 0 ? "bound" : "fresh");
    return base::Error{};
  };
  EXPECT_FALSE(RunTask(io, dialTCPLocal(listener.Addr())));
  EXPECT_FALSE(RunTask(io, dialTCP(listener.Addr())));
  EXPECT_FALSE(RunTask(io, dialUDP(udpAddr)));
  EXPECT_FALSE(RunTask(io, dialDirectTCP(listener.Addr())));
  EXPECT_FALSE(RunTask(io, dialDirectUDP(udpAddr)));
  EXPECT_EQ(seen, std::vector<std::string>(5, "fresh"));
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

long procValue(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  long v = -1;
  if (std::fscanf(f, "%ld", &v) != 1) v = -1;
  std::fclose(f);
  return v;
}

// The protect hook hands out each socket's descriptor, which lets the test look at the
// options the dialers set.
TEST(SocketOptionsTest, DialersTuneTheirSocketsAndDirectDialsDoNot) {
  HookGuard guard;
  asio::io_context io;
  testing::TCPListener listener(io);
  asio::ip::udp::socket udpServer(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto udpAddr =
      JoinHostPort(udpServer.local_endpoint().address(), udpServer.local_endpoint().port());
  int fd = -1;
  Protect = [&](int f) {
    fd = f;
    return base::Error{};
  };

  auto udp = RunTask(io, UDP(udpAddr).Dial({}));
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  // Linux doubles the requested size and caps the request at the system maximum.
  for (auto [name, path] : {std::pair{SO_RCVBUF, "/proc/sys/net/core/rmem_max"},
                            std::pair{SO_SNDBUF, "/proc/sys/net/core/wmem_max"}}) {
    const long max = procValue(path);
    if (max < 0) continue;
    EXPECT_EQ(intOption(fd, SOL_SOCKET, name), 2 * std::min<long>(4194304, max)) << path;
  }

  auto tcp = RunTask(io, TCP(listener.Addr()).Dial({}));
  ASSERT_TRUE(tcp.ok()) << tcp.error().Message();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), 65536);

  auto direct = RunTask(io, DialDirect("tcp", listener.Addr()));
  ASSERT_TRUE(direct.ok()) << direct.error().Message();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), 0);
}

TEST(TCPDialTest, LocalAddressTable) {
  struct Case {
    const char* local;
    std::string wantErr;  // empty: dials, and the far side sees 127.0.0.1
  };
  for (const Case& c : {Case{"127.0.0.1", ""}, Case{"", ""}, Case{"not-an-ip", ""},
                        Case{"::1", "no suitable address found"}}) {
    SCOPED_TRACE(c.local);
    asio::io_context io;
    testing::TCPListener listener(io);
    auto conn = RunTask(io, TCP(listener.Addr(), c.local).Dial({}));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Message(), "dial tcp " + listener.Addr() + ": " + c.wantErr);
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    asio::ip::tcp::socket peer(io);
    listener.acceptor.accept(peer);
    EXPECT_EQ(peer.remote_endpoint().address().to_string(), "127.0.0.1");
  }
}

TEST(TCPDialTest, IPv6LoopbackAddressesAreBracketed) {
  asio::io_context io;
  std::error_code ec;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  acceptor.listen();
  const auto addr = "[::1]:" + std::to_string(acceptor.local_endpoint().port());
  auto conn = RunTask(io, TCP(addr).Dial({}));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr(), addr);
}

TEST(DialTCPOverrideTest, ReplacesEveryStreamDial) {
  HookGuard guard;
  asio::io_context io;
  // A failing protect hook shows that the override bypasses it.
  Protect = [](int) { return base::Error::New("protect must not run"); };
  std::vector<std::string> calls;
  std::shared_ptr<testing::ScriptRecord> record;
  const auto fromServer = Pattern(90, 3);
  DialTCPOverride = [&](std::string network, std::string address,
                        base::TimePoint) -> Task<base::Result<std::unique_ptr<NetConn>>> {
    calls.push_back(network + " " + address);
    auto conn = std::make_unique<ScriptedNetConn>(std::vector<base::Bytes>{Frame(fromServer)});
    record = conn->record;
    co_return std::unique_ptr<NetConn>(std::move(conn));
  };

  auto conn = RunTask(io, TCP("server.invalid:443", "127.0.0.1").Dial({}));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(calls, std::vector<std::string>{"tcp server.invalid:443"});
  const auto p = Pattern(60, 1);
  ASSERT_FALSE(RunTask(io, (*conn)->WritePacket(p)));
  EXPECT_EQ(record->written, Frame(p));
  base::Bytes buf(2048);
  auto n = RunTask(io, (*conn)->ReadPacket(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), fromServer);

  // The camouflaged transport opens its stream the same way, then closes it.
  Reality r;
  r.Addr = "site.invalid:443";
  r.ServerName = "www.example.com";
  r.PublicKey = base::Bytes(32, 9);
  r.Fake = transport::Fake{"decoy.example", 3};
  auto withFake = RunTask(io, r.Dial({}));
  ASSERT_FALSE(withFake.ok());
  EXPECT_EQ(withFake.error().Message(), "fake: only on Linux and Android");
  EXPECT_TRUE(record->closed);
  EXPECT_EQ(calls.back(), "tcp site.invalid:443");

  // Without the decoy the ClientHello goes out over the override's stream; the scripted
  // answer is no TLS, so the dial fails and closes the stream.
  r.Fake.reset();
  auto plain = RunTask(io, r.Dial({}));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "reality: not a TLS record");
  ASSERT_GE(record->written.size(), 6u);
  EXPECT_EQ(base::Bytes(record->written.begin(), record->written.begin() + 6),
            (base::Bytes{0x16, 0x03, 0x01, record->written[3], record->written[4], 0x01}));
  EXPECT_TRUE(record->closed);
  EXPECT_EQ(calls.size(), 3u);
}

TEST(DialTCPOverrideTest, ItsErrorIsReturnedUnchanged) {
  HookGuard guard;
  asio::io_context io;
  const auto refused = base::Error::New("dial tcp x:1: refused by test");
  DialTCPOverride = [&](std::string, std::string,
                        base::TimePoint) -> Task<base::Result<std::unique_ptr<NetConn>>> {
    co_return refused;
  };
  auto conn = RunTask(io, TCP("x:1").Dial({}));
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().SameAs(refused));
}

TEST(DialTCPOverrideTest, DatagramAndDirectDialsDoNotUseIt) {
  HookGuard guard;
  asio::io_context io;
  int calls = 0;
  DialTCPOverride = [&](std::string, std::string,
                        base::TimePoint) -> Task<base::Result<std::unique_ptr<NetConn>>> {
    ++calls;
    co_return base::Error::New("override used");
  };
  testing::TCPListener listener(io);
  asio::ip::udp::socket udpServer(io, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_FALSE(RunTask(io, dialUDP(JoinHostPort(udpServer.local_endpoint().address(),
                                                udpServer.local_endpoint().port()))));
  EXPECT_FALSE(RunTask(io, dialDirectTCP(listener.Addr())));
  EXPECT_TRUE(pendingConnection(listener.acceptor));
  EXPECT_EQ(calls, 0);
}

TEST(DialDirectTest, TCPCarriesBytesAndHalfCloses) {
  asio::io_context io;
  testing::TCPListener listener(io);
  auto dialed = RunTask(io, DialDirect("tcp", listener.Addr()));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  auto& conn = **dialed;
  asio::ip::tcp::socket peer(io);
  listener.acceptor.accept(peer);
  EXPECT_EQ(conn.RemoteAddr(), listener.Addr());
  EXPECT_EQ(conn.LocalAddr(),
            JoinHostPort(peer.remote_endpoint().address(), peer.remote_endpoint().port()));
  EXPECT_GE(conn.TCPDescriptor(), 0);

  const auto hello = Pattern(5000, 1);
  auto w = RunTask(io, conn.Write(hello));
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.written, hello.size());
  EXPECT_EQ(testing::ReadExactly(peer, hello.size()), hello);
  ASSERT_FALSE(conn.CloseWrite());
  std::error_code ec;
  std::uint8_t byte;
  EXPECT_EQ(peer.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);

  // The other direction still works after the half-close.
  const auto world = Pattern(300, 2);
  asio::write(peer, asio::buffer(world));
  peer.shutdown(asio::socket_base::shutdown_send);
  base::Bytes got;
  for (;;) {
    base::Bytes buf(128);
    auto n = RunTask(io, conn.Read(buf));
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), kEOF)) << n.error().Message();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, world);
}

TEST(DialDirectTest, UDPCarriesDatagrams) {
  asio::io_context io;
  asio::ip::udp::socket server(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto addr = JoinHostPort(server.local_endpoint().address(), server.local_endpoint().port());
  auto dialed = RunTask(io, DialDirect("udp", addr));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  auto& conn = **dialed;
  EXPECT_EQ(conn.RemoteAddr(), addr);
  EXPECT_EQ(conn.TCPDescriptor(), -1);
  EXPECT_TRUE(conn.CloseWrite());

  // Two pieces of one write make one datagram.
  const auto a = Pattern(10, 1), b = Pattern(20, 2);
  const base::ByteView pieces[] = {a, b};
  auto w = RunTask(io, conn.WriteV(pieces));
  ASSERT_FALSE(w.err) << w.err.Message();
  base::Bytes got(100);
  asio::ip::udp::endpoint from;
  got.resize(server.receive_from(asio::buffer(got), from));
  base::Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(got, want);

  const auto reply = Pattern(700, 4);
  server.send_to(asio::buffer(reply), from);
  base::Bytes buf(2048);
  auto n = RunTask(io, conn.Read(buf));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), reply);
}

TEST(DialDirectTest, ResolvesHostNames) {
  asio::io_context io;
  testing::TCPListener listener(io);
  auto dialed = RunTask(io, DialDirect("tcp", "localhost:" + std::to_string(listener.Port())));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  EXPECT_TRUE(pendingConnection(listener.acceptor));
}

TEST(DialDirectTest, ErrorTexts) {
  asio::io_context io;
  std::string closed;
  {
    testing::TCPListener gone(io);
    closed = gone.Addr();
  }
  struct Case {
    std::string net, addr, want;
  };
  const std::vector<Case> cases = {
      {"ip", "127.0.0.1:1", "dial ip 127.0.0.1:1: unknown network ip"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp", "::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address"},
      {"udp", "[::1", "dial udp [::1: address [::1: missing ']' in address"},
      {"udp", "[::1]", "dial udp [::1]: address [::1]: missing port in address"},
      {"tcp", closed, "dial tcp " + closed + ": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net + " " + c.addr);
    auto dialed = RunTask(io, DialDirect(c.net, c.addr));
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().Message(), c.want);
  }
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  const std::vector<Case> cases = {
      {"203.0.113.5:443", "203.0.113.5", "443", ""},
      {"[2001:db8::1]:8443", "2001:db8::1", "8443", ""},
      {"example.com:https", "example.com", "https", ""},
      {":80", "", "80", ""},
      {"203.0.113.5", "", "", "address 203.0.113.5: missing port in address"},
      {"2001:db8::1:443", "", "", "address 2001:db8::1:443: too many colons in address"},
      {"[2001:db8::1]x:1", "", "", "address [2001:db8::1]x:1: too many colons in address"},
      {"a[b]:1", "", "", "address a[b]:1: unexpected bracket in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = internal::SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// A listener whose accept queue is full drops further connection attempts, so a dial
// to it hangs until its deadline or its cancellation.
class BlackholeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(0);
    addr_ = JoinHostPort(acceptor_.local_endpoint().address(), acceptor_.local_endpoint().port());
    for (int i = 0; i < 4; ++i) {
      fillers_.emplace_back(io_);
      fillers_.back().async_connect(acceptor_.local_endpoint(), [](std::error_code) {});
    }
    io_.run_for(50ms);
    io_.restart();
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::deque<asio::ip::tcp::socket> fillers_;
  std::string addr_;
};

TEST_F(BlackholeTest, DeadlineEndsTheDial) {
  auto dialed = RunTask(io_, TCP(addr_).Dial(base::Now() + 100ms));
  if (dialed.ok()) GTEST_SKIP() << "this kernel accepted past a full queue";
  EXPECT_TRUE(base::Is(dialed.error(), kTimeout)) << dialed.error().Message();
  EXPECT_EQ(dialed.error().Message(), "dial tcp " + addr_ + ": i/o timeout");
}

TEST_F(BlackholeTest, CancellationEndsTheDial) {
  asio::cancellation_signal sig;
  std::optional<base::Error> result;
  asio::co_spawn(
      io_, [&]() -> Task<void> { result = errorOf(co_await TCP(addr_).Dial({})); },
      asio::bind_cancellation_slot(sig.slot(), asio::detached));
  asio::steady_timer t(io_, 100ms);
  t.async_wait([&](std::error_code) { sig.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(RunUntil(io_, [&] { return result.has_value(); }));
  if (!*result) GTEST_SKIP() << "this kernel accepted past a full queue";
  EXPECT_TRUE(base::Is(*result, kCanceled)) << result->Message();
  EXPECT_EQ(result->Message(), "dial tcp " + addr_ + ": operation canceled");
}

TEST(DialDeadlineTest, PassedDeadlineFailsBeforeConnecting) {
  asio::io_context io;
  testing::TCPListener listener(io);
  for (auto dial : {+[](std::string a) { return TCP(a).Dial(base::Now() - 1ms); },
                    +[](std::string a) { return UDP(a).Dial(base::Now() - 1ms); }}) {
    auto dialed = RunTask(io, dial(listener.Addr()));
    ASSERT_FALSE(dialed.ok());
    EXPECT_TRUE(base::Is(dialed.error(), kTimeout)) << dialed.error().Message();
  }
  EXPECT_FALSE(pendingConnection(listener.acceptor));
}

}  // namespace
}  // namespace mirvak::transport
