#pragma once

// A byte ring that grows on demand (powers of two, up to a hard limit) and never shrinks:
// the send buffer (bytes written and not yet acknowledged) and the receive buffer (bytes in
// order for the reader, then room where out-of-order data is written at its offset). Memory
// is allocated only when bytes first arrive, and a ring of the first size is given back
// (ReleaseSmall) once it is empty again, so an idle connection holds none. Lives on the
// stack's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "tun/checksum.h"

namespace mirvak::tun {

// The size of a ring's first buffer.
inline constexpr std::size_t kRingFirst = 4096;

class ByteRing {
 public:
  // Bytes readable from the front.
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }

  // Makes room for n bytes from the front (readable bytes and anything written past them
  // with WriteAt are kept). Allocates only when n exceeds the capacity.
  void Reserve(std::size_t n);

  // Copies bytes at offset off from the front into out, without consuming.
  void Peek(std::size_t off, base::MutableByteView out) const;
  // Peek that also returns the Internet checksum sum of the bytes copied (Sum of out), in
  // the same pass over them.
  std::uint32_t PeekAndSum(std::size_t off, base::MutableByteView out) const;
  // Writes bytes at offset off from the front (room must have been reserved); does not
  // change size().
  void WriteAt(std::size_t off, base::ByteView in);
  // Appends at the end of the readable bytes (reserves as needed).
  void Append(base::ByteView in) {
    Reserve(size_ + in.size());
    WriteAt(size_, in);
    size_ += in.size();
  }
  // Up to two views (the second empty unless the range wraps) of n bytes from offset off
  // on; room must have been reserved. Valid until the ring next grows.
  std::array<base::MutableByteView, 2> Views(std::size_t off, std::size_t n) {
    if (n == 0) return {};
    const std::size_t at = (head_ + off) & (cap_ - 1);
    const std::size_t first = std::min(n, cap_ - at);
    return {base::MutableByteView(buf_.get() + at, first),
            base::MutableByteView(buf_.get(), n - first)};
  }
  // Makes n more bytes (already written by WriteAt) readable.
  void Commit(std::size_t n) { size_ += n; }
  // Gives the buffer back when no byte is readable and it is still of the first size (a
  // connection that carries a few bytes now and then); the next Reserve takes a new one.
  // A ring that grew keeps its buffer, so a bulk transfer that drains it between bursts
  // does not allocate and regrow it each time. The caller makes sure that no byte written
  // with WriteAt past the readable ones is still wanted.
  void ReleaseSmall() {
    if (size_ != 0 || cap_ > kRingFirst) return;
    buf_.reset();
    cap_ = 0;
    head_ = 0;
  }
  // Drops n readable bytes from the front.
  void Consume(std::size_t n) {
    head_ = (head_ + n) & (cap_ - 1);
    size_ -= n;
  }
  // With nothing readable, moves the front back to the start of the memory, so that the
  // next bytes land where the last ones did, still in cache, instead of walking the whole
  // capacity. Only for a caller that holds nothing past size() (bytes put there with
  // WriteAt would be lost).
  void Rewind() {
    if (size_ == 0) head_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

inline void ByteRing::Reserve(std::size_t n) {
  if (n <= cap_) return;
  std::size_t c = cap_ ? cap_ : kRingFirst;
  while (c < n) c *= 2;
  std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[c]);
  if (cap_) {
    // Keep the whole old capacity from the head on: readable bytes and out-of-order bytes.
    const std::size_t first = cap_ - head_;
    std::memcpy(b.get(), buf_.get() + head_, first);
    std::memcpy(b.get() + first, buf_.get(), head_);
  }
  buf_ = std::move(b);
  cap_ = c;
  head_ = 0;
}

inline void ByteRing::Peek(std::size_t off, base::MutableByteView out) const {
  if (out.empty()) return;
  const std::size_t at = (head_ + off) & (cap_ - 1);
  const std::size_t first = std::min(out.size(), cap_ - at);
  std::memcpy(out.data(), buf_.get() + at, first);
  if (first < out.size()) std::memcpy(out.data() + first, buf_.get(), out.size() - first);
}

inline std::uint32_t ByteRing::PeekAndSum(std::size_t off, base::MutableByteView out) const {
  if (out.empty()) return 0;
  const std::size_t at = (head_ + off) & (cap_ - 1);
  const std::size_t first = std::min(out.size(), cap_ - at);
  std::uint32_t s = CopyAndSum(out.data(), {buf_.get() + at, first});
  if (first < out.size()) {
    s = SumAt(s, CopyAndSum(out.data() + first, {buf_.get(), out.size() - first}), first);
  }
  return s;
}

inline void ByteRing::WriteAt(std::size_t off, base::ByteView in) {
  if (in.empty()) return;
  const std::size_t at = (head_ + off) & (cap_ - 1);
  const std::size_t first = std::min(in.size(), cap_ - at);
  std::memcpy(buf_.get() + at, in.data(), first);
  if (first < in.size()) std::memcpy(buf_.get(), in.data() + first, in.size() - first);
}

}  // namespace mirvak::tun
