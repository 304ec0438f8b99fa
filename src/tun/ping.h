#pragma once

// The ICMP echo relay: IPv4 echo requests read from the device are taken out before they
// reach the stack and carried, as datagram frames of sequence number and data, over one
// session stream per destination ("icmp:" + address); each answer on that stream becomes
// a whole IPv4 echo-reply packet written straight to the device. A flow lives as long as
// its stream: the server ends it after a quiet while, or the session ends; the next
// request to that address dials again. Lives on the tunnel's loop.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/bytes.h"
#include "session_net/stream_io.h"

namespace mirvak::tun {

class Tunnel;

// Builds the echo-reply packet (28 + data bytes): IPv4 header (TTL 64, protocol 1, header
// checksum) from `from` to `to` (4 bytes each), ICMP type 0 code 0 with identifier,
// sequence and data, ICMP checksum.
base::Bytes echoReply(std::uint16_t id, std::uint16_t seq, base::ByteView data,
                      base::ByteView from, base::ByteView to);

// A plain, unfragmented IPv4 echo request, as handle takes it. The views point into the
// packet.
struct EchoRequest {
  std::uint32_t src = 0;  // addresses as 32-bit numbers (first byte highest)
  std::uint32_t dst = 0;
  std::uint16_t id = 0;
  base::ByteView payload;  // the sequence number, then the echo data
};
// The echo request in packet, or nothing when it is not one that the relay takes: at least
// 20 bytes, a header length of at least 20, a total length between the header length and
// the packet's, version 4, protocol 1, no fragment, an ICMP part of at least 8 bytes of
// type 8. The code and the ICMP checksum are not examined.
std::optional<EchoRequest> parseEcho(base::ByteView packet);

class Pinger {
 public:
  // Requests queued for one destination while its stream cannot take them; more are lost.
  static constexpr std::size_t kMaxQueued = 256;

  explicit Pinger(Tunnel& t) : t_(t) {}
  // Takes a plain, unfragmented IPv4 echo request: true when it was consumed (sent on its
  // destination's stream, or queued until the dial ends). Never waits.
  bool handle(base::ByteView packet);
  // Closes every flow and empties the table.
  void close();
  std::size_t size() const { return flows_.size(); }

  struct Flow;

 private:
  asio::awaitable<void> open(std::shared_ptr<Flow> f, std::uint32_t addr);
  asio::awaitable<void> writer(std::shared_ptr<Flow> f);
  void drop(const std::shared_ptr<Flow>& f, std::uint32_t addr);

  Tunnel& t_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Flow>> flows_;
};

}  // namespace mirvak::tun
