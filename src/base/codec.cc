#include "base/codec.h"

#include <fmt/format.h>

#include <array>

#include "base/strconv.h"

namespace mirvak::base {

namespace {

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; i++) m[static_cast<std::uint8_t>(kB64Alphabet[i])] = i;
  return m;
}
constexpr auto kB64Decode = makeDecodeMap();

Error corruptInput(std::size_t offset) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", offset));
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go prints the offending byte with %#U: "U+0067 'g'", the character only when printable.
Error invalidHexByte(char c) {
  const auto r = static_cast<char32_t>(static_cast<std::uint8_t>(c));
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(r));
  if (IsPrint(r)) {
    text += " '";
    AppendRune(text, r);
    text += '\'';
  }
  return Error::New(std::move(text));
}

}  // namespace

std::string Base64URLEncode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += kB64Alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
  }
  return out;
}

// Decodes in quanta of four characters, skipping '\r' and '\n' anywhere, as Go's
// base64.RawURLEncoding does: '=' is an illegal character, a final quantum of one
// character is illegal (reported at the offset just past its character, less one), and
// unused low bits of the final quantum are ignored.
Result<Bytes> Base64URLDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::size_t si = 0;
  while (si < text.size()) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    for (std::size_t j = 0; j < 4;) {
      if (si == text.size()) {
        if (j == 0) return out;
        if (j == 1) return corruptInput(si - j);
        dlen = j;
        break;
      }
      const auto in = static_cast<std::uint8_t>(text[si]);
      si++;
      const std::uint8_t v = kB64Decode[in];
      if (v != kInvalid) {
        dbuf[j++] = v;
        continue;
      }
      if (in == '\n' || in == '\r') continue;
      return corruptInput(si - 1);
    }
    const std::uint32_t val = (std::uint32_t{dbuf[0]} << 18) | (std::uint32_t{dbuf[1]} << 12) |
                              (std::uint32_t{dbuf[2]} << 6) | dbuf[3];
    out.push_back(static_cast<std::uint8_t>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<std::uint8_t>(val >> 8));
    if (dlen == 4) out.push_back(static_cast<std::uint8_t>(val));
  }
  return out;
}

std::string HexEncode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xf];
  }
  return out;
}

// Pairs are checked left to right (first the high, then the low digit); for an odd
// length, the last digit is checked before the length is reported, as Go does.
Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    const int a = hexValue(text[j - 1]);
    const int b = hexValue(text[j]);
    if (a < 0) return invalidHexByte(text[j - 1]);
    if (b < 0) return invalidHexByte(text[j]);
    out.push_back(static_cast<std::uint8_t>((a << 4) | b));
  }
  if (text.size() % 2 == 1) {
    if (hexValue(text[j - 1]) < 0) return invalidHexByte(text[j - 1]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

void AppendUvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::size_t PutUvarint(std::uint8_t* p, std::uint64_t v) {
  std::size_t i = 0;
  while (v >= 0x80) {
    p[i++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[i++] = static_cast<std::uint8_t>(v);
  return i;
}

std::size_t UvarintLen(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

std::optional<std::uint64_t> ReadUvarint(ByteView data, std::size_t& used) {
  std::uint64_t v = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < data.size() && i < kMaxUvarintLen; i++) {
    const std::uint8_t b = data[i];
    if (b < 0x80) {
      // The tenth byte may only carry the 64th bit.
      if (i == kMaxUvarintLen - 1 && b > 1) return std::nullopt;
      used = i + 1;
      return v | (std::uint64_t{b} << shift);
    }
    v |= std::uint64_t{b & 0x7fu} << shift;
    shift += 7;
  }
  return std::nullopt;
}

}  // namespace mirvak::base
