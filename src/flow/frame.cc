#include "flow/frame.h"

namespace mirvak::flow {

base::Error AppendFrame(base::Bytes& out, base::ByteView datagram) {
  if (datagram.size() > kMaxDatagram) return kDatagramTooLarge;
  out.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(datagram.size()));
  out.insert(out.end(), datagram.begin(), datagram.end());
  return {};
}

void FrameReader::Feed(base::ByteView data) {
  // Drop what was consumed before appending, so the buffer holds at most one partial frame
  // plus the new bytes.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

std::optional<base::ByteView> FrameReader::Next() {
  if (buf_.size() - pos_ < 2) return std::nullopt;
  std::size_t len = (std::size_t{buf_[pos_]} << 8) | buf_[pos_ + 1];
  if (buf_.size() - pos_ - 2 < len) return std::nullopt;
  base::ByteView frame(buf_.data() + pos_ + 2, len);
  pos_ += 2 + len;
  return frame;
}

}  // namespace mirvak::flow
