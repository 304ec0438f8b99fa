#pragma once

// Operator-signed credentials: tokens (sealed to one client's X25519 key), access keys
// (sealed under a key built into the app) and directory certs (the operator's grant of a
// directory signing key until an expiry). This header is the reading side; issue.h is the
// operator's side that makes them.
//
// All functions are pure and thread-safe. Every failure is returned as an error whose
// message starts with "token: "; nothing is logged and nothing is kept.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace mirvak::token {

using base::Bytes;
using base::ByteView;

// A 32-byte key (X25519, Ed25519 public key, ChaCha20-Poly1305 key).
using Key32 = std::array<std::uint8_t, 32>;

// A wall-clock instant in Unix seconds. As `now`, the zero value (the Unix epoch) turns
// every expiry test off.
using WallTime = std::chrono::sys_seconds;

// The largest expiry a credential may carry: 2^40 Unix seconds.
inline constexpr std::uint64_t kMaxExpiry = std::uint64_t{1} << 40;

// One server of a token.
struct Endpoint {
  std::string Addr;                 // host:port, never empty
  std::string Transports;           // comma-separated transport names, as issued (may hold blanks)
  std::uint32_t UDPPort = 0;        // at most 65535; 0 keeps the address's port
  std::optional<Key32> RealityPub;  // the camouflaged-TLS server key, when given
  std::vector<std::string> SNIs;    // site names for the camouflaged TLS, in order
  Bytes ShortID;                    // at most 8 bytes
};

// An opened and checked token (also the server part of an access key).
struct Token {
  std::uint64_t Serial = 0;         // above 0
  WallTime Expiry{};                // valid while now is strictly before it
  Key32 ServerPub{};                // the server's static Noise key
  std::optional<Key32> LogPub;      // the telemetry key, when given
  std::vector<Endpoint> Endpoints;  // at least one, in issued order
  Bytes Cert;                       // the directory cert that vouched for the signer, or empty
};

// Error texts that callers may compare against (messages, not identities).
inline constexpr std::string_view kErrDamaged = "token: not for this client, or damaged";
inline constexpr std::string_view kErrExpired = "token: expired";

// Opens a token: length 113..2900, version byte 1, sealed with ChaCha20-Poly1305 under a
// key agreed between `clientPrivate` (32 bytes, X25519) and the token's one-time key, and
// signed (over the client's public key and the body) by the operator key `operatorPub`
// (32 bytes, Ed25519) or by a directory key that a cert in the body vouches for. With a
// non-zero `now`, the token and its directory cert must not have expired. Fails with one of
// the "token: ..." messages, e.g. kErrDamaged for a token made for another client.
base::Result<Token> Open(ByteView token, ByteView clientPrivate, ByteView operatorPub,
                         WallTime now);

// The operator's Ed25519 public key of the build settings.
const Key32& BuiltInOperatorKey();

// The access-key decryption table: key identifier to ChaCha20-Poly1305 key.
using AccessKeyTable = std::map<std::uint8_t, Key32>;
// The table built into this program (the build settings' access keys).
const AccessKeyTable& BuiltInAccessKeys();

// What an access key carries besides its token part.
struct OpenedAccess {
  Token token;
  std::string subscription;  // never empty
  Bytes secret;              // at least 16 bytes
};

// Opens an access key text: unpadded base64url, optionally after "mirvak://sub/", with
// surrounding white space and trailing "=" tolerated. Decrypted with the table entry named
// by its key identifier, signed by the operator key or a certified directory key (whose
// cert is never tested for expiry here). With a non-zero `now` the key must not have
// expired.
base::Result<OpenedAccess> OpenAccess(std::string_view text, ByteView operatorPub, WallTime now,
                                      const AccessKeyTable& keys = BuiltInAccessKeys());

// An opened directory cert.
struct DirectoryCert {
  Key32 Key{};      // the directory's Ed25519 public key
  WallTime Expiry;  // the cert is valid while now is strictly before it
};

// Opens a directory cert (fields, then the operator's 64-byte Ed25519 signature). Fails with
// "token: directory cert not signed by the operator" for anything malformed or wrongly
// signed, and with "token: directory cert expired" when `now` is non-zero and not before
// the expiry.
base::Result<DirectoryCert> OpenCert(ByteView cert, ByteView operatorPub, WallTime now);

// Decodes a 43-character unpadded base64url key text (the base64 error unchanged, or
// "key must be 32 bytes, got N").
base::Result<Key32> DecodeKeyText(std::string_view text);

}  // namespace mirvak::token
