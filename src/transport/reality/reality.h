#pragma once

// realityClient: the camouflaged TLS handshake over an open TCP connection. The
// ClientHello has Chrome 133's shape; its session ID carries the sealed time and short ID
// under a key that only the holder of the server's private key can derive, and the server
// must answer with a certificate whose signature field is an HMAC under that key.

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "transport/conn.h"
#include "transport/dialers.h"
#include "transport/reality/tls_client.h"

namespace mirvak::transport::reality {

// A Chrome-shaped ClientHello for serverName whose session ID seals unixSeconds and
// shortID for the server's publicKey, and the authentication key it was sealed with.
struct SealedHello {
  ChromeHello hello;
  Key32 authKey{};
  SealedHello() = default;
  SealedHello(SealedHello&&) = default;
  SealedHello& operator=(SealedHello&&) = default;
  ~SealedHello();
};
base::Result<SealedHello> BuildRealityHello(std::string_view serverName,
                                            base::ByteView publicKey, const ShortIDBytes& shortID,
                                            std::uint32_t unixSeconds);

// Runs the handshake over conn (owned; closed on failure) and returns the TLS byte stream.
// Errors: "reality public key: %w" for a key that is not 32 bytes, "reality: unexpected
// ClientHello layout", "reality: no X25519 key share", "reality: no certificate",
// "reality: server did not authenticate" (a leaf that is not Ed25519, an HMAC mismatch, a
// bad CertificateVerify or Finished), else the TLS or connection error unchanged.
Task<base::Result<std::unique_ptr<NetConn>>> realityClient(std::unique_ptr<NetConn> conn,
                                                           std::string serverName,
                                                           base::Bytes publicKey,
                                                           ShortIDBytes shortID);

}  // namespace mirvak::transport::reality
