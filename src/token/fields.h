#pragma once

// The field sequence shared by token bodies, endpoints and directory certs: each field is
// one tag byte, the value's length as an unsigned varint, then the value. Internal to the
// token library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/codec.h"
#include "base/result.h"
#include "token/token.h"

namespace mirvak::token::internal {

// Calls fn(tag, value) for each field in order. Stops at the first error: fn's own, or
// "token: truncated field" when a length's varint is cut off or too long, or the length
// exceeds the bytes that remain.
template <typename Fn>
base::Error walkFields(ByteView seq, Fn&& fn);

// A number field's value: an unsigned varint that fills the value exactly, else
// "token: bad number".
base::Result<std::uint64_t> readNumber(ByteView value);

base::Error truncatedField();

// The fields of a token body as read, before the record's tests.
struct rawEndpoint {
  std::string addr;
  std::string transports;
  std::uint64_t udpPort = 0;
  std::optional<Bytes> realityPub;
  std::vector<std::string> snis;
  Bytes shortID;
};
struct rawBody {
  std::uint64_t serial = 0;
  std::uint64_t expiry = 0;
  std::optional<Bytes> serverPub;
  std::optional<Bytes> logPub;
  std::vector<rawEndpoint> endpoints;
  std::optional<Bytes> cert;
  std::string subscription;  // tag 7, read from access keys only
  Bytes secret;              // tag 8, read from access keys only
};

// Reads a body (tags 7 and 8 only when `access`), then runs the record's tests and fills
// a Token. `rawOut`, when given, receives the fields as read.
base::Result<Token> decodeBody(ByteView body, bool access, rawBody* rawOut = nullptr);

// The last directory cert (tag 6) found before the end of the body or the first malformed
// field; nullopt when none.
std::optional<ByteView> findCert(ByteView body);

template <typename Fn>
base::Error walkFields(ByteView seq, Fn&& fn) {
  std::size_t i = 0;
  while (i < seq.size()) {
    const std::uint8_t tag = seq[i++];
    std::size_t used = 0;
    const std::optional<std::uint64_t> len = base::ReadUvarint(seq.subspan(i), used);
    if (!len) return truncatedField();
    i += used;
    if (*len > seq.size() - i) return truncatedField();
    const ByteView value = seq.subspan(i, static_cast<std::size_t>(*len));
    i += static_cast<std::size_t>(*len);
    if (base::Error e = fn(tag, value)) return e;
  }
  return {};
}

}  // namespace mirvak::token::internal
