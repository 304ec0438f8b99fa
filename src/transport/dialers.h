#pragma once

// The dialers of the dial list: UDP, TCP and the camouflaged TLS transport, and the
// short-ID parser of the config. Light header (no Asio): the config code builds these
// records and wraps them into session::Dial.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "transport/conn.h"

namespace mirvak::transport {

// Dialer makes one packet connection per call. The connection is made on the executor of
// the awaiting coroutine. The dial ends with an error when `deadline` passes (zero: no
// deadline of its own) or when the awaiting coroutine is cancelled; on failure nothing
// stays open. Dial does not change the dialer; a dialer may be used by several
// coroutines of one loop at once, and the returned task does not refer to the dialer (it
// may be awaited after the dialer is gone).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<base::Result<std::unique_ptr<Conn>>> Dial(base::TimePoint deadline) const = 0;
};

// Racer is a Dialer whose endpoint the handshake may race several flows to.
class Racer : public Dialer {
 public:
  // The number of parallel flows that the handshake may open and race.
  virtual int Flows() const = 0;
};

// UDP dials one connected UDP socket (datagram kind) with 4 MiB buffers each way. It
// sends nothing while dialling.
struct UDP final : Racer {
  // Host and port of the server.
  std::string Addr;
  // IP literal to bind the local end to; empty (or not an IP literal): the system chooses.
  std::string Local;
  // Number of racing flows; 0 means the default of 3.
  int Race = 0;

  UDP() = default;
  explicit UDP(std::string addr, std::string local = {}, int race = 0)
      : Addr(std::move(addr)), Local(std::move(local)), Race(race) {}

  Task<base::Result<std::unique_ptr<Conn>>> Dial(base::TimePoint deadline) const override;
  // Race when it isn't 0, else 3.
  int Flows() const override { return Race != 0 ? Race : kDefaultRace; }

  static constexpr int kDefaultRace = 3;
};

// TCP dials a TCP connection (stream kind, 2-byte length framing), with Nagle's
// algorithm off and the kernel's unsent data capped (LimitUnsent).
struct TCP final : Dialer {
  // Host and port of the server.
  std::string Addr;
  // As for UDP.
  std::string Local;

  TCP() = default;
  explicit TCP(std::string addr, std::string local = {})
      : Addr(std::move(addr)), Local(std::move(local)) {}

  Task<base::Result<std::unique_ptr<Conn>>> Dial(base::TimePoint deadline) const override;
};

// Fake holds the decoy-handshake settings of the camouflaged transport. This platform
// cannot send decoys: a Reality dialer that carries one fails (see Reality::Dial).
struct Fake {
  std::string SNI;
  int TTL = 0;
};

// Length of a short ID.
inline constexpr std::size_t kShortIDSize = 8;
using ShortIDBytes = std::array<std::uint8_t, kShortIDSize>;

// Reality dials the camouflaged TLS transport: a TLS 1.3 connection shaped like a
// browser's visit to ServerName, authenticated with the server's public key, carrying
// the stream framing inside TLS.
struct Reality final : Dialer {
  // Host and port of the server.
  std::string Addr;
  // The site name put in the ClientHello (SNI); never empty.
  std::string ServerName;
  // The server's X25519 public key, 32 bytes.
  base::Bytes PublicKey;
  // The client's short ID (ParseShortID).
  ShortIDBytes ShortID{};
  // As for TCP.
  std::string Local;
  // Decoy settings; must be absent on this platform.
  std::optional<transport::Fake> Fake;

  // Opens the TCP connection (protect hook and stream override apply; the deadline bounds
  // the TLS handshake too). With Fake set it closes it again and fails with "fake: only on
  // Linux and Android". Otherwise runs realityClient (reality/reality.h) and returns a
  // stream-kind Conn framing packets inside TLS; on failure the connection is closed.
  Task<base::Result<std::unique_ptr<Conn>>> Dial(base::TimePoint deadline) const override;
};

// ParseShortID reads an even number of hex digits, at most 16, into 8 bytes filled from
// the start, the rest zero; "" gives eight zero bytes. A text of odd length or longer
// than 16 fails with "short ID %q: want an even number of hex digits, at most 16"; a
// character that is not a hex digit fails with the hex decoder's error.
base::Result<ShortIDBytes> ParseShortID(std::string_view text);

}  // namespace mirvak::transport
