#include "server/log_intake.h"

#include "base/json.h"

namespace mirvak::server {

base::Error LogIntake::parseHeader() {
  base::Result<base::json::Value> doc = base::json::Parse(header_);
  if (!doc) return base::Error::Wrap("logs: bad header: " + doc.error().Message(), doc.error());
  base::Result<base::json::ObjectReader> r = base::json::ObjectReader::From(*doc, "header");
  if (!r) return base::Error::Wrap("logs: bad header: " + r.error().Message(), r.error());
  std::int64_t version = 0;
  if (base::Error e = r->String("id", installID_)) return base::Wrapf("logs: bad header", e);
  if (base::Error e = r->Int64("v", version)) return base::Wrapf("logs: bad header", e);
  if (version != 1) {
    return base::Error::New("logs: unsupported upload version " + std::to_string(version));
  }
  return {};
}

base::Error LogIntake::Feed(base::ByteView data) {
  std::size_t i = 0;
  while (!haveHeader_ && i < data.size()) {
    char c = static_cast<char>(data[i++]);
    if (c == '\n') {
      haveHeader_ = true;
      if (base::Error e = parseHeader()) return e;
      break;
    }
    if (header_.size() >= kMaxHeader) return base::Error::New("logs: header too long");
    header_.push_back(c);
  }
  pending_.insert(pending_.end(), data.begin() + static_cast<std::ptrdiff_t>(i), data.end());
  std::size_t off = 0;
  while (pending_.size() - off >= 2) {
    std::size_t len = (std::size_t{pending_[off]} << 8) | pending_[off + 1];
    if (pending_.size() - off - 2 < len) break;
    if (sink_) sink_(installID_, base::ByteView(pending_).subspan(off + 2, len));
    stored_++;
    off += 2 + len;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
  return {};
}

base::Result<std::uint64_t> LogIntake::Finish() {
  if (!haveHeader_) return base::Error::New("logs: upload ended inside the header");
  if (!pending_.empty()) return base::Error::New("logs: upload ended inside a record");
  return stored_;
}

}  // namespace mirvak::server
