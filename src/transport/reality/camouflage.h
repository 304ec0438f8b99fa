#pragma once

// The camouflage of the TLS transport, shared by the client and the server: the
// authentication key from an X25519 exchange between the client's key share and the
// server's static key, the sealed session ID that carries the client's time and short ID,
// and the certificate whose signature field is an HMAC of its Ed25519 key. No I/O.

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "transport/reality/tls_client.h"

namespace mirvak::transport::reality {

inline constexpr std::size_t kSessionIDOffset = 39;  // in the ClientHello message
inline constexpr std::size_t kSessionIDSize = 32;
using SessionIDPlain = std::array<std::uint8_t, 16>;
using SessionIDSealed = std::array<std::uint8_t, kSessionIDSize>;
using CertHMAC = std::array<std::uint8_t, 64>;

// Authentication key = HKDF-SHA256(ikm: X25519(privateKey, peerPublic), salt: the first 20
// bytes of the ClientHello random, info: "REALITY", 32 bytes). X25519 errors are returned.
base::Result<Key32> AuthKey(const Key32& privateKey, const Key32& peerPublic,
                            base::ByteView random32);

// The 16-byte plaintext: 4 zero bytes, the Unix time in seconds (32 bits, big-endian),
// the 8-byte short ID.
SessionIDPlain SessionIDPlaintext(std::uint32_t unixSeconds, base::ByteView shortID8);

// AES-256-GCM under the authentication key, nonce = random[20..32), additional data = the
// whole ClientHello message with its session-ID bytes zeroed.
SessionIDSealed SealSessionID(const Key32& authKey, base::ByteView random32,
                              base::ByteView helloZeroed, const SessionIDPlain& plain);
// The inverse; nothing when the tag does not verify.
std::optional<SessionIDPlain> OpenSessionID(const Key32& authKey, base::ByteView random32,
                                            base::ByteView helloZeroed,
                                            const SessionIDSealed& sealed);

// HMAC-SHA512 keyed with the authentication key over the raw Ed25519 public key.
CertHMAC CertificateHMAC(const Key32& authKey, const Key32& ed25519Public);

// The client's check of the server's leaf certificate (DER): an Ed25519 key whose HMAC is
// the certificate's signature field, compared over the full length without stopping
// early. Returns the key; a certificate that does not parse fails with the parser's
// error, any other mismatch with kNotAuthenticated.
base::Result<Key32> CheckCertificate(const Key32& authKey, base::ByteView der);

}  // namespace mirvak::transport::reality
