#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "sim/simulator.h"

namespace mirvak::session {
class Stream;
}

namespace mirvak::sim {

// The bytes every test stream carries: a pseudo-random sequence fixed by a key, so that the
// receiver can check every byte it reads against what the sender wrote, at any offset.
void FillPattern(std::uint64_t key, std::uint64_t offset, base::MutableByteView out);

// Writer pushes `total` pattern bytes (unlimited when 0) into a stream as fast as the stream
// takes them, then ends its write side. Event-driven through the stream's writable
// callback; it owns a reference to the stream.
class Writer {
 public:
  Writer(std::shared_ptr<session::Stream> st, std::uint64_t key, std::uint64_t total);
  // The stream may outlive the writer (its session calls the callback when it goes).
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Writes what fits now; call once after the stream is made.
  void Pump();
  std::uint64_t Written() const { return off_; }
  bool Finished() const { return finished_; }
  const std::string& Error() const { return error_; }

 private:
  std::shared_ptr<session::Stream> st_;
  std::uint64_t key_;
  std::uint64_t total_;
  std::uint64_t off_ = 0;
  bool finished_ = false;
  std::string error_;
  base::Bytes buf_;  // pattern bytes [off_ - head_, off_ - head_ + fill_)
  std::size_t head_ = 0, fill_ = 0;
};

// Reader takes every byte of a stream, compares it with the pattern of its key and counts
// it; it records the first difference and the end of the stream. A reader may be slowed to
// a rate: it then reads at most rate × elapsed bytes.
class Reader {
 public:
  Reader(Simulator& sim, std::shared_ptr<session::Stream> st, std::uint64_t key,
         double bytesPerSecond = 0);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  void Pump();
  std::uint64_t Read() const { return off_; }
  bool AtEOF() const { return eof_; }
  // Empty while every byte matched; else where and how it went wrong.
  const std::string& Error() const { return error_; }
  // The longest time between two reads that brought bytes, and when it ended.
  Duration LongestGap(TimePoint from, TimePoint to) const;
  // Called with each count of bytes read.
  std::function<void(std::uint64_t)> onBytes;
  std::shared_ptr<session::Stream> stream() const { return st_; }

 private:
  Simulator& sim_;
  std::shared_ptr<session::Stream> st_;
  std::uint64_t key_;
  double rate_;
  TimePoint start_;
  std::uint64_t off_ = 0;
  bool eof_ = false;
  bool scheduled_ = false;
  std::string error_;
  base::Bytes buf_, want_;
  std::vector<TimePoint> progress_;  // times of reads that brought bytes
};

}  // namespace mirvak::sim
