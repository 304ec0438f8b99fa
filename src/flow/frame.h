#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"

// Datagram frames: UDP datagrams and echo payloads carried over a byte stream, each behind
// a 2-byte big-endian length.
namespace mirvak::flow {

inline constexpr std::size_t kMaxDatagram = 65535;

inline const base::Error kDatagramTooLarge = base::Error::New("flow: datagram too large");

// Appends one frame (length, then the datagram) to out. A datagram longer than 65,535
// bytes fails with "flow: datagram too large" and appends nothing.
base::Error AppendFrame(base::Bytes& out, base::ByteView datagram);

// FrameReader splits a byte stream into frames as its bytes arrive. Sans-I/O: Feed bytes,
// then take whole frames with Next; the views stay valid until the next Feed.
class FrameReader {
 public:
  void Feed(base::ByteView data);
  // The next whole frame's payload, or nullopt when more bytes are needed.
  std::optional<base::ByteView> Next();
  // True when bytes of an incomplete frame are held (an end of stream now is an unexpected
  // end inside a frame).
  bool Partial() const { return pos_ < buf_.size(); }

 private:
  base::Bytes buf_;
  std::size_t pos_ = 0;
};

}  // namespace mirvak::flow
