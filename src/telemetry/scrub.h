#pragma once

// Scrubbing of telemetry events: only known field names and plain value types are kept, and
// every text is rewritten so that IP addresses and host names never leave the machine.
// Stateless apart from four regular expressions and a table built once; every function is
// pure and safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "telemetry/fields.h"

namespace mirvak::telemetry {

// Longest text Scrub returns, in bytes (a multi-byte character may be cut).
inline constexpr std::size_t kMaxText = 8192;
// Longest label that cleanLabel scrubs, in bytes.
inline constexpr std::size_t kMaxLabel = 64;

// The long form, for free text: IPv4 addresses and IPv6-like tokens (clock times included)
// become "[ip]", host names other than code names (runtime.main, android.os.Handler,
// main.go) become "[host]", and the result is cut to kMaxText bytes.
std::string Scrub(std::string_view text);

// The short form, for labels: the part before the first "@", cut to kMaxLabel bytes, then
// Scrub.
std::string cleanLabel(std::string_view text);

// A new map with the fields that the table names and whose values are of a plain type,
// texts scrubbed (the long form for "err", "stack" and "note", the short form for the
// rest). The argument is not changed.
Fields Clean(const Fields& in);

// Whether the field table names this field, and whether it carries free text.
bool KnownField(std::string_view name);
bool FullTextField(std::string_view name);

}  // namespace mirvak::telemetry
