#include "helper/line_reader.h"

namespace mirvak::helper {

LineReader::State LineReader::Feed(std::string_view chunk) {
  if (state_ != State::kReading) return state_;
  std::size_t room = max_ - line_.size();
  std::size_t nl = chunk.find('\n');
  if (nl != std::string_view::npos && nl < room) {
    line_.append(chunk.substr(0, nl + 1));
    state_ = State::kLine;
    return state_;
  }
  if (chunk.size() >= room) {
    // No newline within the cap (a newline exactly past it does not count either).
    line_.clear();
    line_.shrink_to_fit();
    state_ = State::kTooLong;
    return state_;
  }
  line_.append(chunk);
  return state_;
}

}  // namespace mirvak::helper
