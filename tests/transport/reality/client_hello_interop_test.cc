// The built hellos against a real TLS 1.3 server: `openssl s_server` on loopback must answer
// the first hello with a ServerHello for the X25519 share, and a HelloRetryRequest for P-256 or
// P-384 (the groups offered without a share) followed by the second hello with a ServerHello
// for that group. The record layer here is the minimum a test needs: one record per message.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/run_program.h"
#include "crypto/key.h"
#include "transport/reality/client_hello.h"

namespace mirvak::transport::reality {
namespace {

using base::Bytes;

constexpr const char* kOpenSSL = "/usr/bin/openssl";

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest (RFC 8446 section 4.1.3).
const Bytes kRetryRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                            0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                            0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// An `openssl s_server` with a fresh ECDSA P-256 certificate in a temporary directory,
// listening on a free loopback port; stopped and cleaned up on destruction. It runs with -www
// because without it the server ends as soon as its standard input (/dev/null) does.
class OpenSSLServer {
 public:
  explicit OpenSSLServer(const std::vector<std::string>& extra) {
    char tmpl[] = "/tmp/mirvak-hello-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const testing_util::RunResult gen = testing_util::RunProgram(
        kOpenSSL, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem", "-subj",
                   "/CN=hello.test", "-days", "1"});
    if (gen.status != 0) {
      ADD_FAILURE() << "openssl req: " << gen.err;
      return;
    }
    std::vector<std::string> args = {
        "s_server", "-accept",         "127.0.0.1:0", "-cert", dir_ + "/cert.pem",
        "-key",     dir_ + "/key.pem", "-naccept",    "1",     "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    sp_ = testing_util::SpawnWithPipes(kOpenSSL, args);
    if (sp_.pid < 0) return;
    // Wait for "ACCEPT 127.0.0.1:PORT".
    std::string out;
    char buf[256];
    while (out.find('\n', out.find("ACCEPT")) == std::string::npos) {
      pollfd p{sp_.out, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = read(sp_.out, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t at = out.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) port_ = std::stoi(out.substr(at + 17));
  }
  ~OpenSSLServer() {
    if (sp_.pid > 0) {
      kill(sp_.pid, SIGTERM);
      waitpid(sp_.pid, nullptr, 0);
      close(sp_.out);
      close(sp_.err);
    }
    if (!dir_.empty()) {
      std::remove((dir_ + "/key.pem").c_str());
      std::remove((dir_ + "/cert.pem").c_str());
      rmdir(dir_.c_str());
    }
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  testing_util::Spawned sp_;
  int port_ = 0;
};

// A blocking loopback TCP connection with a 10 s receive time-out.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool ok() const { return ok_; }

  bool send(const Bytes& b) {
    return write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  }

  // One record: type and payload; type 0 when the connection ends or times out.
  std::pair<std::uint8_t, Bytes> record() {
    Bytes header = readN(5);
    if (header.size() != 5) return {0, {}};
    Bytes body = readN(static_cast<std::size_t>(header[3] << 8 | header[4]));
    return {header[0], body};
  }

 private:
  Bytes readN(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = read(fd_, out.data() + got, n - got);
      if (r <= 0) return {};
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  int fd_ = -1;
  bool ok_ = false;
};

Bytes recordOf(std::uint8_t type, std::uint16_t version, const Bytes& payload) {
  Bytes r(5 + payload.size());
  r[0] = type;
  r[1] = static_cast<std::uint8_t>(version >> 8);
  r[2] = static_cast<std::uint8_t>(version);
  r[3] = static_cast<std::uint8_t>(payload.size() >> 8);
  r[4] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), r.begin() + 5);
  return r;
}

struct ServerHello {
  Bytes random, sessionId;
  std::uint16_t suite = 0;
  std::uint16_t version = 0;  // from supported_versions
  std::uint16_t group = 0;    // from key_share
  Bytes keyExchange;          // empty in a HelloRetryRequest
  Bytes cookie;
};

// Parses a ServerHello handshake message (RFC 8446 section 4.1.3).
testing::AssertionResult parseServerHello(const Bytes& msg, ServerHello& sh) {
  std::size_t at = 0;
  auto need = [&](std::size_t n) { return at + n <= msg.size(); };
  auto num = [&](std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; i++) v = (v << 8) | msg[at++];
    return v;
  };
  auto take = [&](std::size_t n) {
    Bytes b(msg.begin() + static_cast<std::ptrdiff_t>(at),
            msg.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return b;
  };
  if (!need(4) || msg[0] != 2) return testing::AssertionFailure() << "not a server_hello";
  at = 1;
  if (num(3) != msg.size() - 4) return testing::AssertionFailure() << "length";
  if (!need(2 + 32 + 1) || num(2) != 0x0303) return testing::AssertionFailure() << "version";
  sh.random = take(32);
  const std::size_t sid = num(1);
  if (!need(sid + 3 + 2)) return testing::AssertionFailure() << "session id";
  sh.sessionId = take(sid);
  sh.suite = static_cast<std::uint16_t>(num(2));
  if (num(1) != 0) return testing::AssertionFailure() << "compression";
  const std::size_t extEnd = at + num(2);
  if (extEnd != msg.size()) return testing::AssertionFailure() << "extensions length";
  while (at < extEnd) {
    if (!need(4)) return testing::AssertionFailure() << "extension header";
    const std::uint16_t type = static_cast<std::uint16_t>(num(2));
    const std::size_t len = num(2);
    if (!need(len)) return testing::AssertionFailure() << "extension body";
    const std::size_t end = at + len;
    if (type == 43 && len == 2) sh.version = static_cast<std::uint16_t>(num(2));
    if (type == 51 && len >= 2) {
      sh.group = static_cast<std::uint16_t>(num(2));
      if (len > 2) sh.keyExchange = take(num(2));
    }
    if (type == 44 && len >= 2) sh.cookie = take(num(2));
    at = end;
  }
  return testing::AssertionSuccess();
}

// Reads records until a handshake record, and parses the ServerHello at its start.
testing::AssertionResult readServerHello(Client& c, ServerHello& sh) {
  for (;;) {
    auto [type, body] = c.record();
    if (type == 0) return testing::AssertionFailure() << "no answer";
    if (type == 21)
      return testing::AssertionFailure() << fmt::format("alert {:02x}", fmt::join(body, " "));
    if (type != 22) continue;
    if (body.size() < 4) return testing::AssertionFailure() << "short handshake record";
    const std::size_t len = static_cast<std::size_t>(body[1] << 16 | body[2] << 8 | body[3]);
    if (body.size() < 4 + len) return testing::AssertionFailure() << "split ServerHello";
    body.resize(4 + len);
    return parseServerHello(body, sh);
  }
}

// A P-256 or P-384 key pair's uncompressed public point.
Bytes ecPoint(const char* curve, EVP_PKEY** keep) {
  EVP_PKEY* k = EVP_EC_gen(curve);
  EXPECT_NE(k, nullptr);
  Bytes out(133);
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                            out.size(), &len),
            1);
  out.resize(len);
  *keep = k;
  return out;
}

// The sealed session ID stand-in: what the camouflage edit puts there before sending.
void sealStandIn(ChromeHello& h) {
  for (std::size_t i = 0; i < 32; i++)
    h.message[h.sessionIdOffset + i] = static_cast<std::uint8_t>(0xa0 ^ i);
}

TEST(ChromeHelloInterop, OpenSSLServerAcceptsTheX25519Share) {
  OpenSSLServer server({});
  ASSERT_NE(server.port(), 0);
  base::Result<ChromeHello> h = BuildChromeHello("hello.test");
  ASSERT_TRUE(h);
  sealStandIn(*h);
  Client c(server.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(recordOf(22, 0x0301, h->message)));
  ServerHello sh;
  ASSERT_TRUE(readServerHello(c, sh));
  EXPECT_NE(sh.random, kRetryRandom);
  EXPECT_EQ(sh.sessionId, Bytes(h->message.begin() + 39, h->message.begin() + 71));
  EXPECT_EQ(sh.suite, 0x1301);
  EXPECT_EQ(sh.version, 0x0304);
  EXPECT_EQ(sh.group, kGroupX25519);
  ASSERT_EQ(sh.keyExchange.size(), 32u);
  crypto::Key peer{}, shared{};
  std::copy(sh.keyExchange.begin(), sh.keyExchange.end(), peer.begin());
  EXPECT_FALSE(crypto::X25519(h->x25519Private, peer, shared));
}

TEST(ChromeHelloInterop, RetryForTheGroupsOfferedWithoutShare) {
  struct Case {
    const char* name;
    std::uint16_t group;
    std::size_t pointSize;
  };
  for (const Case& tc : {Case{"P-256", kGroupP256, 65}, Case{"P-384", kGroupP384, 97}}) {
    SCOPED_TRACE(tc.name);
    OpenSSLServer server({"-groups", tc.name});
    ASSERT_NE(server.port(), 0);
    base::Result<ChromeHello> h = BuildChromeHello("hello.test");
    ASSERT_TRUE(h);
    sealStandIn(*h);
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(recordOf(22, 0x0301, h->message)));
    ServerHello hrr;
    ASSERT_TRUE(readServerHello(c, hrr));
    ASSERT_EQ(hrr.random, kRetryRandom);
    ASSERT_EQ(hrr.group, tc.group);
    EXPECT_TRUE(hrr.keyExchange.empty());

    EVP_PKEY* key = nullptr;
    const Bytes point = ecPoint(tc.name, &key);
    ASSERT_EQ(point.size(), tc.pointSize);
    base::Result<std::vector<std::uint8_t>> retry =
        BuildChromeHelloRetry(*h, tc.group, point, hrr.cookie);
    ASSERT_TRUE(retry) << retry.error().Message();
    ASSERT_TRUE(c.send(recordOf(20, 0x0303, {1})));  // the dummy ChangeCipherSpec
    ASSERT_TRUE(c.send(recordOf(22, 0x0303, *retry)));
    ServerHello sh;
    ASSERT_TRUE(readServerHello(c, sh));
    EXPECT_NE(sh.random, kRetryRandom);
    EXPECT_EQ(sh.sessionId, Bytes(h->message.begin() + 39, h->message.begin() + 71));
    EXPECT_EQ(sh.group, tc.group);
    EXPECT_EQ(sh.keyExchange.size(), tc.pointSize);
    EVP_PKEY_free(key);
  }
}

}  // namespace
}  // namespace mirvak::transport::reality
