#pragma once

// The ICMP echo relay: IPv4 echo requests read from the device are taken out before they
// reach the stack and carried, as datagram frames of sequence number and data, over one
// session stream per destination ("icmp:" + address); each answer on that stream becomes
// a whole IPv4 echo-reply packet written straight to the device. A flow lives as long as
// its stream: the server ends it after a quiet while, or the session ends; the next
// request to that address dials again. Lives on the tunnel's loop.
//
// Once the dial is done the relay works on the stream's own readiness: a request is written
// into the stream where handle sees it, and each answer is turned into its reply packet in
// the stream's readable callback, so that an echo crosses the relay without a task switch
// (each switch is a trip through the loop, and ping measures every one of them).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "base/bytes.h"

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

class Pinger : public std::enable_shared_from_this<Pinger> {
 public:
  // Requests queued for one destination while its dial runs; more are lost.
  static constexpr std::size_t kMaxQueued = 256;
  // Framed bytes held for a stream that cannot take them now (its window is full); a request
  // that does not fit is lost, as on a congested link.
  static constexpr std::size_t kMaxPending = 256 * 1024;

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
  // Appends one request's frame to the flow's output and writes what the stream takes.
  void send(Flow& f, base::ByteView payload);
  // Writes held bytes into the stream, as far as it takes them.
  void flush(Flow& f);
  // Turns every whole answer the stream holds into a reply packet; ends the flow at the
  // stream's end, on an error or on an answer without a sequence number.
  void onReadable(const std::shared_ptr<Flow>& f);
  void end(const std::shared_ptr<Flow>& f);
  void drop(const std::shared_ptr<Flow>& f, std::uint32_t addr);

  Tunnel& t_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Flow>> flows_;
};

}  // namespace mirvak::tun
