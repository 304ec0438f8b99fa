#pragma once

// The first ClientHello of desktop Chrome 133 over TCP, built byte for byte: its 16 cipher
// suites, its extension set in a fresh random order per connection (GREASE first and last,
// everything else shuffled, the GREASE ECH extension included), GREASE values drawn per
// hello, an X25519MLKEM768 and an X25519 key share with real keys, a GREASE ECH extension of
// one of Chrome's four sizes, ALPS and ALPN for h2 and http/1.1, brotli certificate
// compression, no padding. With a host name of L bytes the message (and so the length field of
// the record that carries it) is 1561 + L + P bytes, P = 144, 176, 208 or 240 being the GREASE
// ECH payload; an IP literal gets no server_name (9 + L bytes fewer).
//
// The JA4 fingerprint of every hello built here is t13d1516h2_8daaf6152771_d8a2da3f94cd
// (t13i1515h2_8daaf6152771_d8a2da3f94cd without server_name).
//
// The legacy session ID is left zero so that the caller can seal its own 32 bytes into it;
// every other byte is final when BuildChromeHello returns. A second hello, after a
// HelloRetryRequest, repeats the first one's order, random, session ID, GREASE values and
// GREASE ECH bytes (BuildChromeHelloRetry).
//
// Plain functions and values; thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/key.h"

namespace mirvak::transport::reality {

// Named groups of the key shares.
inline constexpr std::uint16_t kGroupX25519MLKEM768 = 0x11ec;
inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupP256 = 0x0017;
inline constexpr std::uint16_t kGroupP384 = 0x0018;

// Offsets in the handshake message (type, 24-bit length, body).
inline constexpr std::size_t kHelloRandomOffset = 6;
inline constexpr std::size_t kHelloSessionIdOffset = 39;

// Sizes of the X25519MLKEM768 shares: the client's (encapsulation key then X25519 key) and the
// server's (ciphertext then X25519 key).
inline constexpr std::size_t kHybridClientShareSize = 1216;
inline constexpr std::size_t kHybridServerShareSize = 1120;

// What a second hello repeats of the first, beside its random and session ID.
struct ChromeHelloShape {
  std::string serverName;  // the host name in server_name; empty when it is not sent
  std::uint16_t greaseCipher = 0;
  std::uint16_t greaseGroup = 0;  // in supported_groups and key_share
  std::uint16_t greaseExtension1 = 0;
  std::uint16_t greaseExtension2 = 0;
  std::uint16_t greaseVersion = 0;
  // The shuffled extensions between the two GREASE ones. It holds the cookie extension (44)
  // too, which only a second hello sends, and server_name only when it is sent.
  std::vector<std::uint16_t> extensionOrder;
  base::Bytes echGrease;  // the body of the GREASE encrypted_client_hello extension
};

struct ChromeHello {
  // The handshake message: type 1, 24-bit length, body (no record header).
  std::vector<std::uint8_t> message;
  // Offset in message of the 32-byte legacy_session_id (all zero as built).
  std::size_t sessionIdOffset = kHelloSessionIdOffset;
  std::array<std::uint8_t, 32> random{};
  // The key pair of the standalone X25519 (0x001d) share: the server's X25519 share, when it
  // picks that group, meets this private key, and the camouflage key derivation uses it.
  std::array<std::uint8_t, 32> x25519Private{};
  std::array<std::uint8_t, 32> x25519Public{};
  // The X25519 key pair inside the X25519MLKEM768 (0x11ec) share: a different pair from the
  // standalone one, as Chrome sends. Its private key meets the X25519 half of the server's
  // hybrid share.
  std::array<std::uint8_t, 32> hybridX25519Private{};
  std::array<std::uint8_t, 32> hybridX25519Public{};
  // The ML-KEM-768 decapsulation key of the hybrid share (2400 bytes).
  std::vector<std::uint8_t> mlkemDecapsulationKey;
  ChromeHelloShape shape;

  ChromeHello() = default;
  ChromeHello(const ChromeHello&) = default;
  ChromeHello(ChromeHello&&) = default;
  ChromeHello& operator=(const ChromeHello&) = default;
  ChromeHello& operator=(ChromeHello&&) = default;
  ~ChromeHello();  // wipes the secrets
};

// Builds a fresh hello for `sni` (fresh random, keys, GREASE values and extension order).
// A host name is sent as given, without one trailing dot; an IPv4 or IPv6 literal (also in
// brackets) is not sent at all, as a browser does. Fails with
// "reality: invalid server name %q" for an empty name, one longer than 253 bytes, an empty
// label, or a byte other than a letter, a digit, '-' or '_' in a label.
base::Result<ChromeHello> BuildChromeHello(std::string_view sni);

// The same, with every random byte (random, keys, GREASE seeds, order, ECH) drawn from
// `random`; for tests and benchmarks.
base::Result<ChromeHello> BuildChromeHello(std::string_view sni,
                                           const crypto::RandomSource& random);

// The second hello after a HelloRetryRequest for `group`: the first hello's random, session ID
// (as it now stands in first.message, that is after sealing), extension order, GREASE values
// and GREASE ECH bytes, with a key_share of the single entry (group, keyExchange) and no GREASE
// entry, and, when `cookie` is not empty, the cookie extension carrying it. Returns the
// handshake message. Fails with "reality: retry for a group that was not offered" unless
// group is P-256 or P-384 (the groups offered without a share), with
// "reality: bad key share for the retry group" unless keyExchange has the size of an
// uncompressed point of that group (65 or 97 bytes), and with "reality: cookie too long" for a
// cookie that does not fit its extension.
base::Result<std::vector<std::uint8_t>> BuildChromeHelloRetry(const ChromeHello& first,
                                                              std::uint16_t group,
                                                              base::ByteView keyExchange,
                                                              base::ByteView cookie);

// The (EC)DHE input of the TLS 1.3 key schedule when the server answers the first hello with
// `group` and its key share `serverShare`:
//   X25519MLKEM768: serverShare is the ML-KEM ciphertext (1088 bytes) then the server's X25519
//     key (32); secret = ML-KEM decapsulation (32 bytes; never fails: implicit rejection) then
//     X25519(hybridX25519Private, server key) (32), 64 bytes;
//   X25519: serverShare is 32 bytes; secret = X25519(x25519Private, server key), 32 bytes.
// secret is replaced; the caller wipes it. Fails with "reality: server chose a group that was
// not offered" for any other group (P-256 and P-384 come only after a HelloRetryRequest), and
// with "reality: bad key share" for a share of the wrong size or an all-zero X25519 result.
[[nodiscard]] base::Error KeyShareSecret(const ChromeHello& hello, std::uint16_t group,
                                         base::ByteView serverShare, base::Bytes& secret);

namespace detail {
// The GREASE values of one hello from six seed bytes (cipher, group, extension 1, extension 2,
// version, ECH config ID): (seed & 0xf0) | 0x0a in both bytes; extension 2 is XORed with
// 0x1010 when it equals extension 1. The config ID is the raw sixth byte.
struct Grease {
  std::uint16_t cipher, group, extension1, extension2, version;
  std::uint8_t echConfigId;
};
Grease GreaseFromSeed(const std::array<std::uint8_t, 6>& seed);
}  // namespace detail

}  // namespace mirvak::transport::reality
