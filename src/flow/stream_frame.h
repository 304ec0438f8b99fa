#pragma once

// WriteFrame and ReadFrame: datagram frames written to and read from an awaitable byte
// stream (anything with the Read and Write of session::StreamIO). For coroutines on the
// stream's loop.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "flow/frame.h"

namespace mirvak::flow {

// The stream ended inside a frame.
inline const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");

// Writes one frame (2-byte big-endian length, then the datagram) with a single Write. A
// datagram longer than 65,535 bytes fails with "flow: datagram too large" and writes
// nothing; a write error is passed back.
template <typename Writer>
asio::awaitable<base::Error> WriteFrame(Writer& w, base::ByteView datagram) {
  base::Bytes frame;
  if (base::Error e = AppendFrame(frame, datagram)) co_return e;
  auto r = co_await w.Write(frame);
  co_return r.err;
}

// Reads one frame into buf (which must hold the longest frame expected: callers give
// 65,535 bytes) and returns its payload, a view into buf. The reader's end-of-stream error
// (isEOF tells it) comes back unchanged before the first byte of a frame; an end inside a
// frame is kUnexpectedEOF; other read errors are passed back. A frame longer than buf fails
// with "flow: frame of %d bytes exceeds buffer of %d".
template <typename Reader, typename IsEOF>
asio::awaitable<base::Result<base::ByteView>> ReadFrame(Reader& r, base::MutableByteView buf,
                                                        IsEOF isEOF) {
  std::uint8_t hdr[2];
  std::size_t have = 0;
  while (have < 2) {
    auto n = co_await r.Read(base::MutableByteView(hdr + have, 2 - have));
    if (!n) {
      if (have == 0 || !isEOF(n.error())) co_return n.error();
      co_return kUnexpectedEOF;
    }
    have += *n;
  }
  const std::size_t len = (std::size_t{hdr[0]} << 8) | hdr[1];
  if (len > buf.size()) {
    co_return base::Error::New("flow: frame of " + std::to_string(len) +
                               " bytes exceeds buffer of " + std::to_string(buf.size()));
  }
  have = 0;
  while (have < len) {
    auto n = co_await r.Read(buf.subspan(have, len - have));
    if (!n) co_return isEOF(n.error()) ? kUnexpectedEOF : n.error();
    have += *n;
  }
  co_return base::ByteView(buf.data(), len);
}

}  // namespace mirvak::flow
