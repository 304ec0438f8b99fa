/*
 * Sends and checks a keyed pseudo-random byte sequence over streams, in virtual time. Writer and
 * Reader each run a loop that stops when the stream has no room or no data, and the stream's
 * callback enters the loop again. They share no data: both compute the expected bytes with
 * FillPattern from key and offset, so they only have to be given the same key. The first error is
 * kept and ends the loop for good. A rate-limited Reader also wakes itself by simulator timer.
 */
#include "sim/workload.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "session/stream.h"

namespace mirvak::sim {

namespace {
// The SplitMix64 step: unsigned wrap-around is intended, and neighbouring inputs give unrelated
// words.
std::uint64_t Mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
}  // namespace

void FillPattern(std::uint64_t key, std::uint64_t offset, base::MutableByteView out) {
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint64_t off = offset + i;
    const std::uint64_t word = Mix(key * 0x100000001b3ULL ^ (off >> 3));
    // A start inside a word skips its lower bytes, so any split of a range yields the same bytes:
    // offset 10 takes byte 2 of word 1. Shifting makes the result independent of host byte order.
    std::size_t b = off & 7;
    for (; b < 8 && i < out.size(); b++, i++) out[i] = static_cast<std::uint8_t>(word >> (8 * b));
  }
}

Writer::Writer(std::shared_ptr<session::Stream> st, std::uint64_t key, std::uint64_t total)
    : st_(std::move(st)), key_(key), total_(total), buf_(64 * 1024) {
  st_->SetWritableCallback([this] { Pump(); });
}

Writer::~Writer() { st_->SetWritableCallback({}); }

void Writer::Pump() {
  while (!finished_ && error_.empty()) {
    if (head_ == fill_) {  // everything generated so far was taken: make the next piece
      std::uint64_t n = buf_.size();
      // With total_ 100000 the pieces are 65536 and 34464 bytes, then n is 0 and the write side
      // closes. A total_ of 0 never gets there.
      if (total_ != 0) n = std::min<std::uint64_t>(n, total_ - off_);
      if (n == 0) {
        (void)st_->CloseWrite();
        finished_ = true;
        return;
      }
      FillPattern(key_, off_, base::MutableByteView(buf_.data(), n));
      head_ = 0;
      fill_ = n;
    }
    const std::size_t want = fill_ - head_;
    auto r = st_->Write(base::ByteView(buf_.data() + head_, want));
    if (!r) {
      error_ = fmt::format("write at {}: {}", off_, r.error().Message());
      return;
    }
    // Both advance together, so after a short write the rest of buf_ still matches off_.
    off_ += *r;
    head_ += *r;
    if (*r < want) return;  // full: the writable callback resumes
  }
}

Reader::Reader(Simulator& sim, std::shared_ptr<session::Stream> st, std::uint64_t key,
               double bytesPerSecond)
    : sim_(sim),
      st_(std::move(st)),
      key_(key),
      rate_(bytesPerSecond),
      start_(sim.Now()),
      buf_(64 * 1024),
      want_(64 * 1024) {
  st_->SetReadableCallback([this] { Pump(); });
}

Reader::~Reader() { st_->SetReadableCallback({}); }

void Reader::Pump() {
  while (!eof_ && error_.empty()) {
    std::size_t n = buf_.size();
    if (rate_ > 0) {
      // At 100000 bytes per second, after 0.5 s with 30000 bytes read, 20000 are allowed. Below 1
      // the cast would give a read of no bytes.
      const double allowed = rate_ * std::chrono::duration<double>(sim_.Now() - start_).count() -
                             static_cast<double>(off_);
      if (allowed < 1) {
        // Come back when one more read's worth is allowed.
        if (!scheduled_) {
          // The readable callback may enter Pump meanwhile; the flag keeps at most one timer
          // pending.
          scheduled_ = true;
          sim_.After(std::chrono::milliseconds(10), [this] {
            scheduled_ = false;
            Pump();
          });
        }
        return;
      }
      n = std::min<std::size_t>(n, static_cast<std::size_t>(allowed));
    }
    auto r = st_->Read(base::MutableByteView(buf_.data(), n));
    if (!r) {
      if (base::Is(r.error(), session::kEOF)) {
        eof_ = true;
      } else {
        error_ = fmt::format("read at {}: {}", off_, r.error().Message());
      }
      return;
    }
    if (*r == 0) return;  // nothing buffered: the readable callback resumes
    FillPattern(key_, off_, base::MutableByteView(want_.data(), *r));
    if (std::memcmp(buf_.data(), want_.data(), *r) != 0) {
      std::size_t i = 0;
      while (buf_[i] == want_[i]) i++;
      error_ = fmt::format("byte {} differs: got {:#x}, want {:#x}", off_ + i, buf_[i], want_[i]);
      return;
    }
    off_ += *r;
    // Reads less than a millisecond apart are merged: gaps that short do not matter.
    if (progress_.empty() || sim_.Now() - progress_.back() >= std::chrono::milliseconds(1)) {
      // The distance is from the last recorded time, not the last read: reads at 0, 0.6 and 1.2 ms
      // record 0 and 1.2.
      progress_.push_back(sim_.Now());
    }
    if (onBytes) onBytes(*r);
  }
}

// Silence at both edges counts: for 0 to 10 with reads at 2, 3 and 7 the gaps are 2, 1, 4 and 3,
// giving 4. Without reads it is the whole interval.
Duration Reader::LongestGap(TimePoint from, TimePoint to) const {
  Duration longest{0};
  TimePoint last = from;
  for (TimePoint t : progress_) {
    if (t < from) continue;
    if (t > to) break;
    longest = std::max(longest, t - last);
    last = t;
  }
  return std::max(longest, to - last);
}

}  // namespace mirvak::sim
