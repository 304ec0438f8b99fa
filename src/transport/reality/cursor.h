#pragma once

// A bounds-checked cursor over TLS's big-endian integers and length-prefixed vectors, and
// the matching builder. Every parser of handshake bytes reads through Cursor.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace mirvak::transport::reality {

// Cursor holds the bytes not yet read and a sticky failure flag: a read past the end sets
// the flag, yields zero (or an empty view) and empties the cursor. It never reads outside
// its input.
class Cursor {
 public:
  explicit Cursor(base::ByteView in) : p_(in.data()), end_(in.data() + in.size()) {}

  std::uint8_t U8() { return static_cast<std::uint8_t>(uint(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(uint(2)); }
  std::uint32_t U24() { return uint(3); }
  // n raw bytes.
  base::ByteView Bytes(std::size_t n) {
    if (n > left()) {
      fail();
      return {};
    }
    base::ByteView out(p_, n);
    p_ += n;
    return out;
  }
  // A vector with a 1-, 2- or 3-byte length prefix.
  base::ByteView Vec8() { return Bytes(U8()); }
  base::ByteView Vec16() { return Bytes(U16()); }
  base::ByteView Vec24() { return Bytes(U24()); }

  bool failed() const { return failed_; }
  bool empty() const { return p_ == end_; }
  // Whole input read and nothing failed.
  bool done() const { return !failed_ && p_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  base::ByteView rest() const { return {p_, left()}; }

 private:
  std::uint32_t uint(std::size_t n) {
    if (n > left()) {
      fail();
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | *p_++;
    return v;
  }
  void fail() {
    failed_ = true;
    p_ = end_;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool failed_ = false;
};

// Appends big-endian integers to a byte buffer.
inline void PutU8(base::Bytes& out, std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void PutU16(base::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU24(base::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  PutU16(out, v);
}
inline void PutBytes(base::Bytes& out, base::ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// A handshake message: type, 24-bit length, body.
inline base::Bytes HandshakeMessage(std::uint8_t type, base::ByteView body) {
  base::Bytes m;
  m.reserve(4 + body.size());
  PutU8(m, type);
  PutU24(m, static_cast<std::uint32_t>(body.size()));
  PutBytes(m, body);
  return m;
}

}  // namespace mirvak::transport::reality
