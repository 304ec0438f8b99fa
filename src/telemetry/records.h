#pragma once

// Sealed telemetry records and the segment files that hold them: the collector writes them,
// the server keeps them as uploaded, and the operator's tools open them.
//
// A segment file is a sequence of records, each a 4-byte big-endian length N and N bytes of
// sealed event. A sealed event is libsodium's anonymous sealed box of the event's JSON: the
// sender's ephemeral X25519 public key (32 bytes), the Poly1305 tag (16 bytes) and the
// XSalsa20 ciphertext, with the nonce BLAKE2b-192(ephemeral key || recipient's key).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace mirvak::telemetry {

// A sealed record is this much longer than its JSON.
inline constexpr std::size_t kSealOverhead = 48;

// The records of a segment file, as views into file. `truncated`: the file ends inside a
// record (a crash during a write); that rest is left out.
struct SegmentRecords {
  std::vector<base::ByteView> records;
  bool truncated = false;
};
SegmentRecords SplitSegment(base::ByteView file);

// Appends one record (its length, then the bytes) to out.
void AppendRecord(base::Bytes& out, base::ByteView record);

// Seals text to the 32-byte X25519 public key with a fresh ephemeral key from the system's
// secure random source. Fails with "telemetry: log key must be 32 bytes" or when libsodium
// cannot start.
base::Result<base::Bytes> SealRecord(std::string_view text, base::ByteView pub);

// Opens a sealed record with the 32-byte X25519 private key (its public key is derived).
// Fails with "telemetry: record does not open with this key" for a record sealed to another
// key, damaged, or shorter than a sealed box.
base::Result<std::string> OpenRecord(base::ByteView sealed, base::ByteView privateKey);

}  // namespace mirvak::telemetry
