// The Reality dialer against servers that cannot prove themselves: `openssl s_server` with
// ordinary RSA, ECDSA and Ed25519 certificates. Every dial is refused, and nothing of the
// session protocol is ever sent to such a server.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <optional>

#include "base/rand.h"
#include "server/reality_tls.h"
#include "transport/reality/tls_conn.h"
#include "openssl_fixture.h"
#include "transport/dialers.h"
#include "transport/test_util.h"

namespace mirvak::transport {
namespace {

using testing::RunTask;

Reality realityTo(const std::string& addr) {
  Reality r;
  r.Addr = addr;
  r.ServerName = "www.example.com";
  r.PublicKey = base::Bytes(32);
  base::SecureRandom(r.PublicKey);
  r.ShortID = *ParseShortID("0123");
  return r;
}

TEST(RealityDial, OrdinaryServersAreRefused) {
  testing::TempDir dir;
  struct Case {
    std::string kind;
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {"rsa", {}, "reality: server did not authenticate"},
      {"ecdsa", {}, "reality: server did not authenticate"},
      // The other two suites, and a HelloRetryRequest for a group without a share in the
      // first hello: the handshake gets as far as the certificate each time.
      {"ecdsa", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       "reality: server did not authenticate"},
      {"rsa", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "reality: server did not authenticate"},
      {"ecdsa", {"-groups", "P-256"}, "reality: server did not authenticate"},
      {"rsa", {"-groups", "P-384", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       "reality: server did not authenticate"},
      // The browser's hello does not offer Ed25519 signatures, so an ordinary server with
      // only an Ed25519 certificate gives up before sending it: its own alert ends the dial.
      {"ed25519", {}, "reality: remote error: handshake failure"},
  };
  for (const auto& c : cases) {
    std::string trace = c.kind;
    for (const auto& f : c.flags) trace += " " + f;
    SCOPED_TRACE(trace);
    ASSERT_TRUE(testing::MakeCert(dir, c.kind, c.kind));
    testing::SServer srv;
    ASSERT_TRUE(srv.Start(dir / (c.kind + ".crt"), dir / (c.kind + ".key"), c.flags))
        << srv.proc.Err() << srv.proc.Out();
    asio::io_context io;
    auto conn = RunTask(io, realityTo(srv.addr).Dial(base::Now() + std::chrono::seconds(10)));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.want);
  }
}

// A loopback TLS server that signs with Ed25519 whatever the hello lists (as the camouflage
// server does) and presents the given certificate.
asio::awaitable<void> serveOnce(asio::ip::tcp::acceptor& acc, const server::RealityCert& cert) {
  auto [ec, sock] = co_await acc.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto engine = server::TLSServer::New(cert);
  if (!engine) co_return;
  reality::TLSConn tls(WrapTCPSocket(std::move(sock)), std::move(*engine));
  (void)co_await tls.Handshake({});
}

TEST(RealityDial, Ed25519CertificatesWithoutTheHMACAreRefused) {
  base::Bytes authOther(32);
  base::SecureRandom(authOther);
  reality::Key32 other{};
  std::copy(authOther.begin(), authOther.end(), other.begin());
  struct Case {
    const char* name;
    std::optional<reality::Key32> hmacKey;
  } cases[] = {
      {"signed by its own key", std::nullopt},
      {"HMAC under another key", other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testing::TCPListener l(io);
    auto cert = server::MakeRealityCert("www.example.com", c.hmacKey);
    ASSERT_TRUE(cert.ok());
    asio::co_spawn(io, serveOnce(l.acceptor, *cert), asio::detached);
    auto conn = RunTask(io, realityTo(l.Addr()).Dial(base::Now() + std::chrono::seconds(10)));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), "reality: server did not authenticate");
  }
}

TEST(RealityDial, DecoyAndBadKeyFailAfterClosingTheConnection) {
  asio::io_context io;
  testing::TCPListener l(io);
  struct Case {
    const char* name;
    bool fake;
    std::size_t keyLen;
    std::string want;
  } cases[] = {
      {"decoy settings", true, 32, "fake: only on Linux and Android"},
      {"31-byte key", false, 31, "reality public key: key must be 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reality r = realityTo(l.Addr());
    r.PublicKey.resize(c.keyLen);
    if (c.fake) r.Fake = Fake{"decoy.example.com", 4};
    auto conn = RunTask(io, r.Dial({}));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.want);
    // The TCP connection was made and closed again with nothing sent.
    asio::ip::tcp::socket peer = l.acceptor.accept();
    std::uint8_t b[1];
    asio::error_code ec;
    EXPECT_EQ(peer.read_some(asio::buffer(b), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

}  // namespace
}  // namespace mirvak::transport
