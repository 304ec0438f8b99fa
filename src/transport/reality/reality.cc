#include "transport/reality/reality.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "transport/internal.h"
#include "transport/reality/camouflage.h"
#include "transport/reality/client_hello.h"
#include "transport/reality/tls_client.h"
#include "transport/reality/tls_conn.h"

namespace mirvak::transport::reality {

SealedHello::~SealedHello() { OPENSSL_cleanse(authKey.data(), authKey.size()); }

base::Result<SealedHello> BuildRealityHello(std::string_view serverName,
                                            base::ByteView publicKey, const ShortIDBytes& shortID,
                                            std::uint32_t unixSeconds) {
  if (publicKey.size() != 32) {
    return base::Error::New(
        fmt::format("reality public key: key must be 32 bytes, got {}", publicKey.size()));
  }
  Key32 serverKey{};
  std::copy(publicKey.begin(), publicKey.end(), serverKey.begin());

  auto built = BuildChromeHello(serverName);
  if (!built) return built.error();
  ChromeHello& hello = *built;
  if (hello.message.size() <= kSessionIDOffset + kSessionIDSize - 1 ||
      hello.sessionIdOffset != kSessionIDOffset || hello.message[kSessionIDOffset - 1] != 32) {
    return base::Error::New("reality: unexpected ClientHello layout");
  }
  if (std::all_of(hello.x25519Private.begin(), hello.x25519Private.end(),
                  [](std::uint8_t b) { return b == 0; })) {
    return base::Error::New("reality: no X25519 key share");
  }
  auto auth = AuthKey(hello.x25519Private, serverKey, hello.random);
  if (!auth) return auth.error();

  const SessionIDPlain plain = SessionIDPlaintext(unixSeconds, shortID);
  auto sid = hello.message.begin() + static_cast<std::ptrdiff_t>(kSessionIDOffset);
  std::fill(sid, sid + kSessionIDSize, 0);
  const SessionIDSealed sealed = SealSessionID(*auth, hello.random, hello.message, plain);
  std::copy(sealed.begin(), sealed.end(), sid);

  SealedHello out;
  out.hello = std::move(hello);
  out.authKey = *auth;
  OPENSSL_cleanse(auth->data(), auth->size());
  return out;
}

Task<base::Result<std::unique_ptr<NetConn>>> realityClient(std::unique_ptr<NetConn> conn,
                                                           std::string serverName,
                                                           base::Bytes publicKey,
                                                           ShortIDBytes shortID) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto hello = BuildRealityHello(serverName, publicKey, shortID,
                                 static_cast<std::uint32_t>(now.count()));
  if (!hello) {
    (void)conn->Close();
    co_return hello.error();
  }
  // The certificate callback: the leaf must carry the HMAC of its Ed25519 key.
  auto client = std::make_unique<Client>(
      std::move(hello->hello),
      [authKey = hello->authKey](std::span<const base::ByteView> chain) mutable {
        auto key = CheckCertificate(authKey, chain.front());
        OPENSSL_cleanse(authKey.data(), authKey.size());
        return key;
      });
  base::Bytes first;
  if (auto err = client->Start(first)) {
    (void)conn->Close();
    co_return err;
  }
  auto tls = std::make_unique<TLSConn>(std::move(conn), std::move(client));
  if (auto err = co_await tls->Handshake(std::move(first))) {
    (void)tls->Close();
    co_return err;
  }
  co_return std::unique_ptr<NetConn>(std::move(tls));
}

}  // namespace mirvak::transport::reality
