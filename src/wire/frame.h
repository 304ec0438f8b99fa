#pragma once

// Session frames: the records carried in the plaintext of every session packet, their byte
// encoding (Append), the decoder (Parse) and the one-line log text (Frame::String).
//
// Plaintext layout: a sequence of frames, each a type byte followed by its fields, optionally
// followed by padding. A zero byte where a type byte is expected ends the list; everything
// after it is padding and is never examined.
//
// Stateless and free of I/O; every function here may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace mirvak::wire {

// Frame type code (one byte on the wire).
using Type = std::uint8_t;

inline constexpr Type kTypePadding = 0;  // not a frame: ends the frame list
inline constexpr Type kTypePing = 1;     // asks for an acknowledgement, nothing else
inline constexpr Type kTypeOpen = 2;     // StreamID, Priority, Dest
inline constexpr Type kTypeStream = 3;   // StreamID, Offset, FIN, Data
inline constexpr Type kTypeWindow = 4;   // StreamID, Offset (new absolute send limit)
inline constexpr Type kTypeReset = 5;    // StreamID, Code
inline constexpr Type kTypeClose = 6;    // Code, Reason
inline constexpr Type kTypeAck = 7;      // Ranges, AckDelay

// An ACK frame carries at most this many ranges.
inline constexpr std::size_t kMaxAckRanges = 32;

// An inclusive range of packet numbers, Lo <= Hi.
struct AckRange {
  std::uint64_t Lo = 0;
  std::uint64_t Hi = 0;

  friend bool operator==(const AckRange&, const AckRange&) = default;
};

// One frame. A plain value; each type uses only its own fields and leaves the others zero.
struct Frame {
  wire::Type Type = kTypePadding;
  std::uint64_t StreamID = 0;  // OPEN, STREAM, WINDOW, RESET
  std::uint8_t Priority = 0;   // OPEN only; carried, not interpreted (we always send 0)
  std::string Dest;            // OPEN only: destination text of the new stream
  std::uint64_t Offset = 0;    // STREAM: offset of the first data byte; WINDOW: new limit
  bool FIN = false;            // STREAM only: the stream ends after Data
  // STREAM only. Not owned: after Parse it points into the plaintext that was parsed and is
  // valid as long as that buffer is; for Append it points at the caller's bytes.
  base::ByteView Data;
  std::uint64_t Code = 0;  // RESET, CLOSE
  std::string Reason;      // CLOSE only
  // ACK only: highest packet numbers first, disjoint and not adjacent; Ranges[0].Hi is the
  // largest acknowledged packet number. At most kMaxAckRanges on the wire.
  std::vector<AckRange> Ranges;
  std::uint64_t AckDelay = 0;  // ACK only: microseconds the receiver held the acknowledgement

  // The one-line text form for logs, for instance "STREAM(4 @0 +1200 fin=false)" or
  // "ACK([{5 9} {1 2}] delay=300µs)"; types 0 and 8..255 print as "frame(0x2a)".
  std::string String() const;

  // Field-by-field equality; Data compares by content.
  friend bool operator==(const Frame& a, const Frame& b);
};

// errMalformed is the cause that every decoding error wraps ("malformed frame"); test for it
// with base::Is(err, errMalformed).
inline const base::Error errMalformed = base::Error::New("malformed frame");

// Appends the encoding of f to buf and returns buf. Padding (type 0) writes a single zero
// byte, PING only its type byte. Preconditions: f.Type is 0..7; an ACK has at least one range,
// ordered and spaced as described at Frame::Ranges (at most kMaxAckRanges). A type above 7
// is a programming error: the process ends with "wire: unknown frame type %#x".
// Allocates only when buf must grow.
base::Bytes& Append(base::Bytes& buf, const Frame& f);

// Decodes a packet's plaintext into its frames, in wire order. Stops at the first zero type
// byte (the rest is padding). Empty input, or input starting with a zero byte, gives an empty
// list. On failure returns an error wrapping errMalformed; the caller discards the packet.
// STREAM Data points into plaintext (no copy); Dest and Reason are copied.
base::Result<std::vector<Frame>> Parse(base::ByteView plaintext);

// The same, into a caller-owned vector so that the receive path reuses its storage: frames
// is resized to the number of frames decoded, reusing the Frame objects (and their string and
// range capacity) already in it. On error frames holds the frames decoded before the bad one
// and must be discarded. Allocates nothing once frames (and its Ranges/strings) have grown to
// the packet's needs.
[[nodiscard]] base::Error Parse(base::ByteView plaintext, std::vector<Frame>& frames);

// Decodes the first frame of in into f (overwriting every field) and returns the bytes after
// it. For type 0 and 1 nothing follows the type byte. Fails with the errors of Parse.
base::Result<base::ByteView> parseOne(base::ByteView in, Frame& f);

}  // namespace mirvak::wire
