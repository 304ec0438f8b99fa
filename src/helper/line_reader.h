#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirvak::helper {

// Collects the bytes of one request line from the chunks a socket delivers: everything up
// to and including the first newline (byte 10); bytes after it are not kept. The line may
// hold at most `maxBytes` bytes, its newline included, so a client that never sends a
// newline cannot make the daemon hold more than that. Sans-I/O; one owner, no locks.
class LineReader {
 public:
  enum class State {
    kReading,  // no newline yet: feed more
    kLine,     // the line is complete (it ends in "\n")
    kTooLong,  // `maxBytes` bytes arrived without a newline; nothing more is taken
  };

  explicit LineReader(std::size_t maxBytes) : max_(maxBytes) {}

  // Takes one chunk; returns the state after it. Chunks fed after kLine or kTooLong are
  // ignored.
  State Feed(std::string_view chunk);

  State state() const { return state_; }
  // The bytes kept so far: the complete line in kLine; what arrived before the end of the
  // stream (or an error) in kReading.
  const std::string& line() const { return line_; }
  std::string TakeLine() { return std::move(line_); }

 private:
  std::size_t max_;
  State state_ = State::kReading;
  std::string line_;
};

}  // namespace mirvak::helper
