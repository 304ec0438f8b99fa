#pragma once

// The record of one sent packet and the stream chunks it carries. Shared by the sender,
// acknowledgement processing, loss detection and the congestion controller.

#include <cstdint>
#include <vector>

#include "base/time.h"
#include "wire/frame.h"

namespace mirvak::session {

struct path;

// streamChunk is one piece of stream data as recorded in a sent packet: stream `id`, byte
// offset `off`, byte count `len`, and whether it carries the stream's FIN. A chunk with len 0
// and fin set stands for a FIN alone. Retransmissions read the bytes again from the stream's
// send buffer, so a chunk never holds data itself.
struct streamChunk {
  std::uint64_t id = 0;
  std::uint64_t off = 0;
  std::uint64_t len = 0;
  bool fin = false;

  friend bool operator==(const streamChunk&, const streamChunk&) = default;
};

// sentPacket is one packet sent on a path. Ack-eliciting packets live in their path's `sent`
// list until acknowledged or declared lost; ACK-only packets are shown to the congestion
// controller at sealing and then forgotten. Owned by the session (records are pooled and
// reused, so their vectors keep their capacity). Lives on the session's loop.
struct sentPacket {
  std::uint64_t pn = 0;      // session-wide packet number used to seal it
  path* p = nullptr;         // the path that carried it (not owned)
  std::uint64_t seq = 0;     // the path's own sequence number of ack-eliciting packets
  base::TimePoint sent{};    // when it was assembled
  int size = 0;              // sealed size in bytes
  bool ackEliciting = false; // carries something besides ACK frames and padding
  std::vector<streamChunk> chunks;  // stream data it carries
  std::vector<wire::Frame> control; // OPEN, RESET and WINDOW frames it carries
  bool done = false;         // acknowledged or declared lost
  bool hedged = false;       // its contents were already copied onto other paths once

  // Delivery-rate state recorded by the congestion controller when the packet is sent.
  std::uint64_t delivered = 0;
  base::TimePoint deliveredTime{};
  base::TimePoint firstSent{};
  bool appLimited = false;

  // Makes the record empty for reuse, keeping the capacity of its lists.
  void reset() {
    pn = 0;
    p = nullptr;
    seq = 0;
    sent = {};
    size = 0;
    ackEliciting = false;
    chunks.clear();
    control.clear();
    done = false;
    hedged = false;
    delivered = 0;
    deliveredTime = {};
    firstSent = {};
    appLimited = false;
  }
};

}  // namespace mirvak::session
