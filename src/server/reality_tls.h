#pragma once

// The server side of the camouflaged TLS transport: an OpenSSL TLS 1.3 server fed from
// memory (BIO pairs), presenting a freshly made Ed25519 certificate for the client's site
// name whose signature field is the HMAC that proves the server to the client. It signs
// its CertificateVerify with that Ed25519 key although the browser-shaped hello does not
// list the scheme: the copy of the hello that OpenSSL parses gets Ed25519 in place of one
// of its signature algorithms, while the transcript keeps the bytes that were sent.
// Sans-I/O (an Engine); thread: one owner.

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "transport/reality/camouflage.h"
#include "transport/reality/engine.h"

typedef struct ssl_st SSL;

namespace mirvak::server {

using transport::reality::Key32;

// A certificate and key for one connection: the HMAC under hmacKey in the signature field,
// or (hmacKey absent) an ordinary self-signed Ed25519 certificate. DER and the raw private
// key.
struct RealityCert {
  std::string der;
  Key32 privateKey{};
  Key32 publicKey{};
  ~RealityCert();
};
base::Result<RealityCert> MakeRealityCert(const std::string& serverName,
                                          const std::optional<Key32>& hmacKey);

class TLSServer final : public transport::reality::Engine {
 public:
  // A server that answers with cert. Fails only when OpenSSL does.
  static base::Result<std::unique_ptr<TLSServer>> New(const RealityCert& cert);
  ~TLSServer() override;

  // Everything given is used (OpenSSL buffers partial records itself). Once connected,
  // application data stays inside until ReadApp, which decrypts it into the reader's
  // buffer without a copy in between.
  base::Result<std::size_t> Input(std::span<std::uint8_t> in, base::Bytes& out,
                                  base::Bytes& app) override;
  base::Result<std::size_t> ReadApp(base::MutableByteView buf, base::Bytes& out) override;
  base::Error Write(base::ByteView data, base::Bytes& out) override;
  void CloseWrite(base::Bytes& out) override;
  bool Connected() const override { return connected_; }
  bool PeerClosed() const override { return peerClosed_; }

 private:
  TLSServer() = default;
  void drain(base::Bytes& out);
  base::Error failure(std::string_view what);

  SSL* ssl_ = nullptr;
  void* rbio_ = nullptr;  // BIO*, owned by ssl_
  void* wbio_ = nullptr;
  bool connected_ = false;
  bool peerClosed_ = false;
  base::Error failed_;
};

}  // namespace mirvak::server
