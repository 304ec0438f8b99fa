#pragma once

// Log lines that carry text from the network (a CLOSE reason, a peer's error) are made safe
// before they are written: one line stays one line, and a peer cannot make it long.

#include <cstddef>
#include <string>
#include <string_view>

namespace mirvak::server {

// The most bytes of one log line, escapes included.
inline constexpr std::size_t kMaxLogLine = 512;

// line with every byte outside printable ASCII written as an escape (\n, \r, \t, \\ and \xNN
// for the rest), cut to at most max bytes; a cut line ends in "..." and the number of bytes
// the original had: `... (65536 bytes)`.
std::string SafeLogLine(std::string_view line, std::size_t max = kMaxLogLine);

}  // namespace mirvak::server
