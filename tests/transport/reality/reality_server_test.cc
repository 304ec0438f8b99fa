// The camouflaged transport end to end against the real mirvak-server process: sessions
// over a reality path (alone, and raced with UDP and TCP), and active probing. Every
// visitor that is not one of our clients (curl, openssl s_client, a replayed hello, an
// unlisted short ID, a clock ten minutes off) must get the real site's own answers: here an
// `openssl s_server -www` whose certificate the test knows.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "fixtures/tcp_echo.h"
#include "session_net/net_harness.h"
#include "openssl_fixture.h"
#include "session_net/context.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "transport/dialers.h"
#include "transport/protect.h"
#include "transport/reality/camouflage.h"
#include "transport/reality/reality.h"
#include "transport/reality/tls_conn.h"
#include "transport/socket.h"

namespace mirvak::transport {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using session::testing::Pattern;
using session::testing::RoundTrip;
using session::testing::RunTask;
using testing_util::RunProgram;

const std::string kProgram = MIRVAK_BINARY_DIR "/apps/mirvak-server/mirvak-server";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string genkey(const std::string& path) {
  auto r = RunProgram(kProgram, {"genkey", "-key-file", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// A TCP echo on loopback that half-closes after the client's end.
class Echo {
 public:
  explicit Echo(asio::io_context& io)
      : acc_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(io, testing_util::EchoAcceptLoop(acc_), asio::detached);
  }
  ~Echo() {
    asio::error_code ec;
    acc_->close(ec);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acc_->local_endpoint().port()); }

 private:
  std::shared_ptr<tcp::acceptor> acc_;
};

// One server process with UDP, TCP and reality listeners, the real site behind it, and
// the keys a client needs.
class RealityServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::MakeCert(dir_, "site", "rsa"));
    ASSERT_TRUE(site_.Start(dir_ / "site.crt", dir_ / "site.key")) << site_.proc.Err();
    siteDER_ = testing::CertDER(dir_ / "site.crt");
    ASSERT_FALSE(siteDER_.empty());
    serverPub_ = genkey(dir_ / "server.key");
    realityPub_ = genkey(dir_ / "reality.key");
    ASSERT_TRUE(proc_.Start(kProgram, {"serve", "-key-file", dir_ / "server.key", "-udp",
                                       "127.0.0.1:0", "-tcp", "127.0.0.1:0", "-reality",
                                       "127.0.0.1:0", "-reality-key-file", dir_ / "reality.key",
                                       "-reality-target", site_.addr, "-short-id", "0123",
                                       "-short-id", "a1b2c3d4e5f60718", "-rewrite",
                                       "203.0.113.5:80=" + echo_.addr()}));
    for (const std::string& line : proc_.WaitLines(3)) {
      if (line.starts_with("udp ")) udp_ = line.substr(4);
      if (line.starts_with("tcp ")) tcp_ = line.substr(4);
      if (line.starts_with("reality ")) reality_ = line.substr(8);
    }
    ASSERT_FALSE(reality_.empty()) << proc_.Err();
  }

  std::shared_ptr<Reality> dialer(const std::string& shortID = "0123") const {
    auto r = std::make_shared<Reality>();
    r->Addr = reality_;
    r->ServerName = "www.example.com";
    auto key = crypto::DecodeKey(realityPub_);
    r->PublicKey.assign(key->begin(), key->end());
    r->ShortID = *ParseShortID(shortID);
    return r;
  }

  std::shared_ptr<session::Driver> connect(std::vector<session::Dial> dials) {
    session::Context ctx = session::Context::Background(io_.get_executor()).WithTimeout(10s);
    auto r = RunTask(io_, session::ClientMulti(ctx, std::move(dials), *crypto::DecodeKey(serverPub_),
                                               session::testing::ClientKeys(), session::Config{}));
    if (!r || !r->ok()) {
      ADD_FAILURE() << "connect: " << (r ? r->error().Message() : "timed out") << "\n"
                    << proc_.Err();
      return nullptr;
    }
    return **r;
  }

  void roundTrip(const std::shared_ptr<session::Driver>& d, std::size_t n, std::uint64_t key) {
    const base::Bytes data = Pattern(n, key);
    auto got = RunTask(io_, RoundTrip(d, "203.0.113.5:80", data), 30s);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->error().Message();
    EXPECT_TRUE(**got == data) << "got " << (*got)->size() << " bytes of " << data.size();
  }

  // Sends a hello sealed at `unixSeconds` with `shortID` (or `replay`'s bytes) on a fresh
  // connection and returns the leaf certificate of the answer, whoever gave it.
  base::Bytes leafFor(const reality::ChromeHello& hello) {
    auto task = [](std::string addr, reality::ChromeHello h) -> Task<base::Result<base::Bytes>> {
      auto conn = co_await DialDirect("tcp", addr);
      if (!conn) co_return conn.error();
      auto leaf = std::make_shared<base::Bytes>();
      auto client = std::make_unique<reality::Client>(
          std::move(h), [leaf](std::span<const base::ByteView> chain) -> base::Result<reality::Key32> {
            leaf->assign(chain.front().begin(), chain.front().end());
            return base::Error::New("seen");
          });
      base::Bytes first;
      if (auto err = client->Start(first)) co_return err;
      reality::TLSConn tls(std::move(*conn), std::move(client));
      base::Error err = co_await tls.Handshake(std::move(first));
      if (leaf->empty()) co_return err ? err : base::Error::New("no certificate");
      co_return *leaf;
    };
    auto r = RunTask(io_, task(reality_, hello), 15s);
    if (!r || !r->ok()) {
      ADD_FAILURE() << "probe: " << (r ? r->error().Message() : "timed out");
      return {};
    }
    return **r;
  }

  reality::SealedHello sealed(std::int64_t offsetSeconds, const std::string& shortID) {
    auto key = crypto::DecodeKey(realityPub_);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto h = reality::BuildRealityHello("www.example.com", *key, *ParseShortID(shortID),
                                        static_cast<std::uint32_t>(now.count() + offsetSeconds));
    EXPECT_TRUE(h.ok());
    return std::move(*h);
  }

  testing::TempDir dir_;
  testing::SServer site_;
  base::Bytes siteDER_;
  asio::io_context io_;
  Echo echo_{io_};
  testing_util::ChildProcess proc_;
  std::string serverPub_, realityPub_, udp_, tcp_, reality_;
};

TEST_F(RealityServer, SessionOverARealityPathAlone) {
  auto d = connect({{dialer(), "reality"}});
  ASSERT_TRUE(d);
  const auto stats = d->Stats();
  ASSERT_EQ(stats.Paths.size(), 1u);
  EXPECT_EQ(stats.Paths[0].Label, "reality");
  roundTrip(d, 3 << 20, 21);
  EXPECT_TRUE(proc_.WaitErr("(reality)")) << proc_.Err();
  (void)d->Close();
}

TEST_F(RealityServer, SessionRacedWithUDPAndTCPJoinsEveryKind) {
  auto d = connect({{std::make_shared<UDP>(udp_), "udp"},
                    {std::make_shared<TCP>(tcp_), "tcp"},
                    {dialer("a1b2c3d4e5f60718"), "reality"}});
  ASSERT_TRUE(d);
  // The keepers join the other dials: one path per kind.
  ASSERT_TRUE(session::testing::RunUntil(io_, [&] { return d->NumPaths() == 3; }, 10s))
      << proc_.Err();
  std::vector<std::string> labels;
  for (const auto& p : d->Stats().Paths) labels.push_back(p.Label);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"reality", "tcp", "udp"}));
  roundTrip(d, 2 << 20, 22);
  (void)d->Close();
}

// A loopback relay in front of the reality listener whose connections the test can cut,
// as a middlebox or a lost network would.
class CuttableRelay {
 public:
  CuttableRelay(asio::io_context& io, std::string to)
      : acc_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
        to_(std::move(to)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  ~CuttableRelay() {
    asio::error_code ec;
    acc_->close(ec);
    Cut();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acc_->local_endpoint().port()); }
  int accepted() const { return accepted_; }
  void Cut() {
    for (auto& w : socks_) {
      if (auto s = w.lock()) {
        asio::error_code ec;
        s->close(ec);
      }
    }
    socks_.clear();
  }

 private:
  asio::awaitable<void> loop() {
    auto acc = acc_;
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(kTuple);
      if (ec) co_return;
      ++accepted_;
      auto down = std::make_shared<tcp::socket>(std::move(sock));
      auto up = std::make_shared<tcp::socket>(acc->get_executor());
      const auto colon = to_.rfind(':');
      auto [cec] = co_await up->async_connect(
          tcp::endpoint(asio::ip::make_address(to_.substr(0, colon)),
                        static_cast<unsigned short>(std::stoi(to_.substr(colon + 1)))),
          kTuple);
      if (cec) continue;
      socks_.push_back(down);
      socks_.push_back(up);
      asio::co_spawn(acc->get_executor(), pump(down, up), asio::detached);
      asio::co_spawn(acc->get_executor(), pump(up, down), asio::detached);
    }
  }
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    asio::error_code ignored;
    to->close(ignored);
    from->close(ignored);
  }

  std::shared_ptr<tcp::acceptor> acc_;
  std::string to_;
  std::vector<std::weak_ptr<tcp::socket>> socks_;
  int accepted_ = 0;
};

TEST_F(RealityServer, ARealityPathThatDiesIsJoinedAgain) {
  CuttableRelay relay(io_, reality_);
  auto viaRelay = dialer();
  viaRelay->Addr = relay.addr();
  auto d = connect({{std::make_shared<TCP>(tcp_), "tcp"}, {viaRelay, "reality"}});
  ASSERT_TRUE(d);
  auto hasReality = [&] {
    for (const auto& p : d->Stats().Paths) {
      if (p.Label == "reality") return true;
    }
    return false;
  };
  ASSERT_TRUE(session::testing::RunUntil(io_, [&] { return d->NumPaths() == 2 && hasReality(); }, 10s));
  const int before = relay.accepted();
  relay.Cut();
  // The session goes on, and the reality dial's keeper joins a new path through the relay.
  ASSERT_TRUE(session::testing::RunUntil(
      io_, [&] { return relay.accepted() > before && d->NumPaths() == 2 && hasReality(); }, 15s))
      << proc_.Err();
  roundTrip(d, 1 << 20, 23);
  (void)d->Close();
}

TEST_F(RealityServer, ProbesSeeTheRealSite) {
  // curl and openssl s_client without a session ID of ours: the site's page and certificate.
  auto curl = RunProgram("/usr/bin/curl", {"-sk", "--max-time", "10", "https://" + reality_ + "/"});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_NE(curl.out.find("s_server"), std::string::npos) << curl.out;
  auto direct = RunProgram("/usr/bin/curl", {"-sk", "--max-time", "10", "https://" + site_.addr + "/"});
  EXPECT_EQ(curl.out.substr(0, 40), direct.out.substr(0, 40));
  auto sclient = RunProgram(testing::kOpenSSL, {"s_client", "-connect", reality_, "-servername",
                                                "www.example.com", "-showcerts"});
  auto pem = RunProgram(testing::kOpenSSL, {"x509", "-in", dir_ / "site.crt"});
  ASSERT_FALSE(pem.out.empty());
  EXPECT_NE(sclient.out.find(pem.out.substr(0, pem.out.size() - 1)), std::string::npos)
      << sclient.out;

  // A hello of ours is answered by our server: its certificate carries the HMAC.
  reality::SealedHello good = sealed(0, "0123");
  const base::Bytes ours = leafFor(good.hello);
  EXPECT_TRUE(reality::CheckCertificate(good.authKey, ours).ok());
  // The same bytes again are a replay: the site answers.
  EXPECT_EQ(leafFor(good.hello), siteDER_);

  struct Case {
    const char* name;
    std::int64_t offset;
    std::string shortID;
  } cases[] = {
      {"unlisted short ID", 0, "4567"},
      {"clock ten minutes behind", -600, "0123"},
      {"clock ten minutes ahead", 600, "0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reality::SealedHello h = sealed(c.offset, c.shortID);
    EXPECT_EQ(leafFor(h.hello), siteDER_);
  }
  // Within the skew a clock may be off: a minute behind is still one of ours.
  reality::SealedHello late = sealed(-60, "a1b2c3d4e5f60718");
  EXPECT_TRUE(reality::CheckCertificate(late.authKey, leafFor(late.hello)).ok());
}

}  // namespace
}  // namespace mirvak::transport
