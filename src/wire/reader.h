#pragma once

// The bounds-checked cursor that the frame decoder reads with.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace mirvak::wire {

// reader holds the bytes not yet read and a sticky failure flag. A read that runs past the
// end, or a varint that overflows 64 bits, sets the flag, yields 0 (or an empty view) and
// empties the cursor, so every later read fails as well. It never reads outside its input.
class reader {
 public:
  explicit reader(base::ByteView in) : p_(in.data()), end_(in.data() + in.size()) {}

  // One unsigned LEB128 varint: at most 10 bytes, and a 10th byte above 1 is an overflow.
  std::uint64_t uvarint() {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; i++) {
      if (p_ == end_) return fail();
      const std::uint8_t b = *p_++;
      if (i == 9 && b > 1) return fail();
      v |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) return v;
    }
    return fail();  // an 11th byte would be needed
  }

  // One raw byte.
  std::uint8_t byte() {
    if (p_ == end_) return static_cast<std::uint8_t>(fail());
    return *p_++;
  }

  // A byte string: a varint length and that many bytes. The view points into the input.
  base::ByteView bytes() {
    const std::uint64_t n = uvarint();
    if (failed_) return {};
    if (n > static_cast<std::uint64_t>(end_ - p_)) {
      fail();
      return {};
    }
    base::ByteView out(p_, static_cast<std::size_t>(n));
    p_ += n;
    return out;
  }

  bool failed() const { return failed_; }
  // The bytes not yet read (empty after a failure).
  base::ByteView rest() const { return {p_, static_cast<std::size_t>(end_ - p_)}; }
  bool empty() const { return p_ == end_; }

 private:
  std::uint64_t fail() {
    failed_ = true;
    p_ = end_;
    return 0;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool failed_ = false;
};

}  // namespace mirvak::wire
