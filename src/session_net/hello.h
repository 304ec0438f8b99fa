#pragma once

// The hello: the payload of both handshake messages (the client's in message 1, the server's
// in message 2). Layout, in order:
//   mode (1 byte: 0 new session, 1 join), protocol version (1 byte, always 2),
//   window (unsigned LEB128 varint, never 0),
//   id (16 bytes) and secret (32 bytes): only in a client hello of mode 1 and in a server
//     hello of mode 0,
//   the byte 1 when pathKeys is set (nothing otherwise),
//   zero padding of a uniformly random length: 0..900 bytes from a client, 0..600 from a
//   server.
// Stateless; any thread.

#include <array>
#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/wiped.h"

namespace mirvak::session {

inline constexpr std::uint8_t kHelloVersion = 2;
inline constexpr std::uint8_t kModeNew = 0;
inline constexpr std::uint8_t kModeJoin = 1;
inline constexpr std::size_t kSessionIDSize = 16;
inline constexpr std::size_t kJoinSecretSize = 32;
inline constexpr std::size_t kClientHelloPadMax = 900;
inline constexpr std::size_t kServerHelloPadMax = 600;

inline const base::Error kUnsupportedVersion = base::Error::New("unsupported peer version");
inline const base::Error kBadHello = base::Error::New("bad hello");

struct hello {
  // The per-stream receive window that the sender grants (the other side's initial send
  // limit of every stream); never 0.
  std::uint64_t window = 0;
  std::uint8_t mode = kModeNew;
  std::array<std::uint8_t, kSessionIDSize> id{};
  base::Wiped<std::array<std::uint8_t, kJoinSecretSize>> secret{};  // cleansed when it goes
  // Client join hello: asks for the path to keep the keys of its own handshake. Server
  // hello: the path does keep them.
  bool pathKeys = false;
};

// Whether a hello of this mode, from this side, carries the identity.
inline bool helloHasIdentity(std::uint8_t mode, bool server) {
  return server ? mode == kModeNew : mode == kModeJoin;
}

// Encodes h as the server (server true) or the client would send it. rand gives uniform
// numbers in [0, 1) for the padding length; empty: the process's generator.
base::Bytes encode(const hello& h, bool server, const std::function<double()>& rand = {});

// Decodes a hello sent by the server (server true) or by the client. Fails with
// kUnsupportedVersion (fewer than 3 bytes, or a version other than 2) or kBadHello (the
// window does not decode or is 0, or the identity is cut short). Bytes after the pathKeys
// byte are ignored.
base::Result<hello> parseHello(base::ByteView b, bool server);

}  // namespace mirvak::session
