#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace mirvak::base {

// Unpadded base64url (RFC 4648 section 5, URL-safe alphabet, no "="). Pure functions,
// thread-safe.
std::string Base64URLEncode(ByteView data);
// Decodes unpadded base64url. Fails with "illegal base64 data at input byte N" (N the
// offset of the first offending byte, as Go's base64.RawURLEncoding reports it): "="
// is illegal, '\r' and '\n' are skipped anywhere, unused trailing bits are ignored.
Result<Bytes> Base64URLDecode(std::string_view text);

// Lower-case hex; the decoder accepts both cases.
std::string HexEncode(ByteView data);
// Fails with Go's texts: "encoding/hex: invalid byte: U+0067 'g'" or
// "encoding/hex: odd length hex string".
Result<Bytes> HexDecode(std::string_view text);

// Unsigned LEB128 varints (at most 10 bytes for 64 bits).
inline constexpr std::size_t kMaxUvarintLen = 10;
void AppendUvarint(Bytes& out, std::uint64_t v);
// Writes v at p (room for UvarintLen(v) bytes), returns the bytes written.
std::size_t PutUvarint(std::uint8_t* p, std::uint64_t v);
std::size_t UvarintLen(std::uint64_t v);
// Reads one varint from the front of data; nullopt when data ends inside it or it
// overflows 64 bits (more than 10 bytes, or a tenth byte above 1, as Go's
// binary.Uvarint). `used` receives the number of bytes read on success.
std::optional<std::uint64_t> ReadUvarint(ByteView data, std::size_t& used);

}  // namespace mirvak::base
