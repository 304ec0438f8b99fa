// Our TLS 1.3 client against the camouflaged transport's OpenSSL server, in memory: the
// handshake with the HMAC certificate, application data both ways, key updates, the
// close, and the refusal of certificates that do not carry the HMAC.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/rand.h"
#include "server/reality_tls.h"
#include "transport/reality/camouflage.h"
#include "transport/reality/client_hello.h"
#include "transport/reality/tls_client.h"

namespace mirvak::server {
namespace {

using transport::reality::Client;
using transport::reality::Key32;

Key32 randomKey() {
  Key32 k{};
  base::SecureRandom(k);
  return k;
}

struct Pair {
  std::unique_ptr<Client> client;
  std::unique_ptr<TLSServer> server;
  base::Bytes toServer, toClient, clientApp, serverApp;
  base::Error clientErr, serverErr;

  Pair(const Key32& authKey, const std::optional<Key32>& certKey) {
    auto hello = transport::reality::BuildChromeHello("www.example.com");
    EXPECT_TRUE(hello.ok());
    client = std::make_unique<Client>(std::move(*hello), [authKey](std::span<const base::ByteView> c) {
      return transport::reality::CheckCertificate(authKey, c.front());
    });
    auto cert = MakeRealityCert("www.example.com", certKey);
    EXPECT_TRUE(cert.ok());
    auto srv = TLSServer::New(*cert);
    EXPECT_TRUE(srv.ok());
    server = std::move(*srv);
    EXPECT_FALSE(client->Start(toServer));
  }

  // Moves bytes until neither side has anything to say.
  void pump() {
    for (int round = 0; round < 20 && (!toServer.empty() || !toClient.empty()); ++round) {
      if (!toServer.empty()) {
        base::Bytes in;
        in.swap(toServer);
        auto used = server->Input(in, toClient, serverApp);
        if (!used) serverErr = used.error();
        // The server keeps application data inside until it is read.
        for (std::uint8_t buf[5000];;) {
          auto n = server->ReadApp(buf, toClient);
          if (!n) serverErr = n.error();
          if (!n || *n == 0) break;
          serverApp.insert(serverApp.end(), buf, buf + *n);
        }
      }
      if (!toClient.empty()) {
        base::Bytes in;
        in.swap(toClient);
        auto used = client->Input(in, toServer, clientApp);
        if (!used) {
          clientErr = used.error();
        } else {
          // Whole records only: keep the tail for the next round.
          toClient.insert(toClient.begin(), in.begin() + static_cast<std::ptrdiff_t>(*used), in.end());
          if (*used == 0 && !toClient.empty()) break;
        }
      }
    }
  }
};

TEST(RealityTLS, HandshakeDataKeyUpdateAndClose) {
  const Key32 auth = randomKey();
  Pair p(auth, auth);
  p.pump();
  ASSERT_FALSE(p.clientErr) << p.clientErr.Message();
  ASSERT_FALSE(p.serverErr) << p.serverErr.Message();
  ASSERT_TRUE(p.client->Connected());
  ASSERT_TRUE(p.server->Connected());
  EXPECT_EQ(p.client->ALPN(), "h2");

  // 100 000 bytes each way: several records, compared byte for byte.
  base::Bytes up(100000), down(70001);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 13 + 5);
  ASSERT_FALSE(p.client->Write(up, p.toServer));
  ASSERT_FALSE(p.server->Write(down, p.toClient));
  p.pump();
  EXPECT_EQ(p.serverApp, up);
  EXPECT_EQ(p.clientApp, down);

  // A key update that asks the server to update too; data still flows both ways.
  ASSERT_FALSE(p.client->UpdateKeys(true, p.toServer));
  p.pump();
  p.clientApp.clear();
  p.serverApp.clear();
  ASSERT_FALSE(p.client->Write(base::AsBytes("after update"), p.toServer));
  ASSERT_FALSE(p.server->Write(base::AsBytes("answer"), p.toClient));
  p.pump();
  ASSERT_FALSE(p.clientErr) << p.clientErr.Message();
  EXPECT_EQ(base::AsText(p.serverApp), "after update");
  EXPECT_EQ(base::AsText(p.clientApp), "answer");

  p.server->CloseWrite(p.toClient);
  p.pump();
  EXPECT_TRUE(p.client->PeerClosed());
  p.client->CloseWrite(p.toServer);
  p.pump();
  EXPECT_TRUE(p.server->PeerClosed());
  EXPECT_EQ(p.client->Write(base::AsBytes("x"), p.toServer).Message(), "reality: write after close");
}

TEST(RealityTLS, CertificatesWithoutTheHMACAreRefused) {
  const Key32 auth = randomKey();
  struct Case {
    const char* name;
    std::optional<Key32> certKey;
  } cases[] = {
      {"HMAC under another key", randomKey()},
      {"ordinary self-signed Ed25519 certificate", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(auth, c.certKey);
    p.pump();
    EXPECT_EQ(p.clientErr.Message(), "reality: server did not authenticate");
    EXPECT_FALSE(p.client->Connected());
    EXPECT_FALSE(p.server->Connected());
  }
}

}  // namespace
}  // namespace mirvak::server
