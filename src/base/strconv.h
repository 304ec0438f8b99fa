#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::base {

// Quote returns s in double quotes with Go's escapes (the %q verb, strconv.Quote):
// \a \b \f \n \r \t \v \\ \", other control and non-printable runes as \xNN, \uNNNN or
// \UNNNNNNNN, invalid UTF-8 bytes as \xNN; printable Unicode kept as is.
std::string Quote(std::string_view s);

// HexPrefixed returns v as lower-case hexadecimal with a 0x prefix (the %#x verb).
std::string HexPrefixed(std::uint64_t v);

}  // namespace mirvak::base
