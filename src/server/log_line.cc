#include "server/log_line.h"

#include <fmt/format.h>

#include <algorithm>

namespace mirvak::server {

namespace {

// One byte as it is written: itself when printable ASCII, else an escape.
std::string_view escaped(unsigned char c, char (&buf)[4]) {
  static const char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) {
    buf[0] = static_cast<char>(c);
    return std::string_view(buf, 1);
  }
  buf[0] = '\\';
  buf[1] = 'x';
  buf[2] = kHex[c >> 4];
  buf[3] = kHex[c & 0x0f];
  return std::string_view(buf, 4);
}

// line escaped, as far as room bytes allow; false when not all of it fitted.
bool escapeInto(std::string& out, std::string_view line, std::size_t room) {
  char buf[4];
  for (char ch : line) {
    const std::string_view piece = escaped(static_cast<unsigned char>(ch), buf);
    if (out.size() + piece.size() > room) return false;
    out += piece;
  }
  return true;
}

}  // namespace

std::string SafeLogLine(std::string_view line, std::size_t max) {
  std::string out;
  out.reserve(std::min(line.size(), max));
  if (escapeInto(out, line, max)) return out;
  const std::string tail = fmt::format("... ({} bytes)", line.size());
  if (tail.size() >= max) return tail.substr(0, max);
  out.clear();
  (void)escapeInto(out, line, max - tail.size());
  return out + tail;
}

}  // namespace mirvak::server
