#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::base {

// Quote returns s in double quotes with Go's escapes (the %q verb, strconv.Quote):
// \a \b \f \n \r \t \v \\ \", other control and non-printable runes as \xNN, \uNNNN or
// \UNNNNNNNN, invalid UTF-8 bytes as \xNN; printable Unicode kept as is.
std::string Quote(std::string_view s);

// HexPrefixed returns v as lower-case hexadecimal with a 0x prefix (the %#x verb).
std::string HexPrefixed(std::uint64_t v);

// The default form (%v) of a record whose fields are already formatted: "{a 1 true}".
std::string GoRecord(std::initializer_list<std::string_view> fields);
// The %+v form of a record: "{af:2 ifname:en0 gateway:192.168.1.1}".
std::string GoRecordFields(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
// %v of a bool: "true" or "false".
inline std::string_view GoBool(bool b) { return b ? "true" : "false"; }

// One rune decoded from the front of a UTF-8 text, as Go's utf8.DecodeRuneInString does:
// an invalid or cut-off sequence gives {kRuneError, 1} (one byte consumed); an empty text
// gives {kRuneError, 0}. Surrogates and overlong forms are invalid.
inline constexpr char32_t kRuneError = 0xFFFD;
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of r (invalid code points become U+FFFD).
void AppendRune(std::string& out, char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace mirvak::base
