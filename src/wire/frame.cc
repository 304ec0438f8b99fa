#include "wire/frame.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"
#include "wire/reader.h"

namespace mirvak::wire {
namespace {

// The largest frame header (everything but Data/Dest/Reason bytes): type, three varints and
// one byte, with room to spare.
constexpr std::size_t kMaxHeader = 1 + 3 * 10 + 1;

inline std::uint8_t* putUvarint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline void appendRaw(base::Bytes& buf, const std::uint8_t* p, std::size_t n) {
  if (n != 0) buf.insert(buf.end(), p, p + n);
}

inline void appendString(base::Bytes& buf, const void* p, std::size_t n) {
  std::uint8_t hdr[10];
  appendRaw(buf, hdr, static_cast<std::size_t>(putUvarint(hdr, n) - hdr));
  appendRaw(buf, static_cast<const std::uint8_t*>(p), n);
}

void appendAck(base::Bytes& buf, const Frame& f) {
  assert(!f.Ranges.empty() && f.Ranges.size() <= kMaxAckRanges);
  // 1 type byte + 4 header varints + 2 varints per further range.
  std::uint8_t tmp[1 + 10 * (4 + 2 * (kMaxAckRanges - 1))];
  std::uint8_t* p = tmp;
  // A caller that breaks the limit still gets a well-formed frame: the highest ranges.
  const std::size_t n = std::min(f.Ranges.size(), kMaxAckRanges);
  const AckRange& first = f.Ranges[0];
  *p++ = kTypeAck;
  p = putUvarint(p, first.Hi);
  p = putUvarint(p, f.AckDelay);
  p = putUvarint(p, n - 1);
  p = putUvarint(p, first.Hi - first.Lo);
  for (std::size_t i = 1; i < n; i++) {
    const AckRange& prev = f.Ranges[i - 1];
    const AckRange& r = f.Ranges[i];
    assert(r.Lo <= r.Hi && prev.Lo >= 2 && r.Hi <= prev.Lo - 2);
    p = putUvarint(p, prev.Lo - r.Hi - 2);
    p = putUvarint(p, r.Hi - r.Lo);
  }
  appendRaw(buf, tmp, static_cast<std::size_t>(p - tmp));
}

base::Error truncated(Type t) {
  return base::Error::Wrap(fmt::format("{}: truncated {}", errMalformed.Message(), t),
                           errMalformed);
}

base::Error badAck() {
  return base::Error::Wrap(errMalformed.Message() + ": bad ACK", errMalformed);
}

base::Error badAckRange() {
  return base::Error::Wrap(errMalformed.Message() + ": bad ACK range", errMalformed);
}

void clearFrame(Frame& f) {
  f.Type = kTypePadding;
  f.StreamID = 0;
  f.Priority = 0;
  f.Dest.clear();
  f.Offset = 0;
  f.FIN = false;
  f.Data = {};
  f.Code = 0;
  f.Reason.clear();
  f.Ranges.clear();
  f.AckDelay = 0;
}

// Reads the ACK body (after its type byte) into f.
base::Error parseAck(reader& r, Frame& f) {
  const std::uint64_t largest = r.uvarint();
  f.AckDelay = r.uvarint();
  const std::uint64_t count = r.uvarint();
  const std::uint64_t firstLen = r.uvarint();
  if (r.failed() || firstLen > largest || count >= kMaxAckRanges) return badAck();
  if (f.Ranges.capacity() < kMaxAckRanges) f.Ranges.reserve(kMaxAckRanges);
  f.Ranges.push_back({largest - firstLen, largest});
  for (std::uint64_t i = 0; i < count; i++) {
    const std::uint64_t gap = r.uvarint();
    const std::uint64_t len = r.uvarint();
    const std::uint64_t lo = f.Ranges.back().Lo;
    // The next range ends at lo - gap - 2 and starts len below that; neither may go below 0.
    if (r.failed() || lo < 2 || gap > lo - 2) return badAckRange();
    const std::uint64_t hi = lo - gap - 2;
    if (len > hi) return badAckRange();
    f.Ranges.push_back({hi - len, hi});
  }
  return {};
}

}  // namespace

base::Bytes& Append(base::Bytes& buf, const Frame& f) {
  std::uint8_t hdr[kMaxHeader];
  std::uint8_t* p = hdr;
  *p++ = f.Type;
  switch (f.Type) {
    case kTypePadding:
    case kTypePing:
      break;
    case kTypeOpen:
      p = putUvarint(p, f.StreamID);
      *p++ = f.Priority;
      appendRaw(buf, hdr, static_cast<std::size_t>(p - hdr));
      appendString(buf, f.Dest.data(), f.Dest.size());
      return buf;
    case kTypeStream:
      p = putUvarint(p, f.StreamID);
      p = putUvarint(p, f.Offset);
      *p++ = f.FIN ? 1 : 0;
      p = putUvarint(p, f.Data.size());
      appendRaw(buf, hdr, static_cast<std::size_t>(p - hdr));
      appendRaw(buf, f.Data.data(), f.Data.size());
      return buf;
    case kTypeWindow:
      p = putUvarint(p, f.StreamID);
      p = putUvarint(p, f.Offset);
      break;
    case kTypeReset:
      p = putUvarint(p, f.StreamID);
      p = putUvarint(p, f.Code);
      break;
    case kTypeClose:
      p = putUvarint(p, f.Code);
      appendRaw(buf, hdr, static_cast<std::size_t>(p - hdr));
      appendString(buf, f.Reason.data(), f.Reason.size());
      return buf;
    case kTypeAck:
      appendAck(buf, f);
      return buf;
    default:
      base::Fatal(fmt::format("wire: unknown frame type {:#x}", f.Type));
  }
  appendRaw(buf, hdr, static_cast<std::size_t>(p - hdr));
  return buf;
}

base::Result<base::ByteView> parseOne(base::ByteView in, Frame& f) {
  clearFrame(f);
  reader r(in);
  const Type t = r.byte();
  if (r.failed()) return truncated(t);  // only reachable with empty input
  f.Type = t;
  switch (t) {
    case kTypePadding:
    case kTypePing:
      return r.rest();
    case kTypeOpen: {
      f.StreamID = r.uvarint();
      f.Priority = r.byte();
      const base::ByteView d = r.bytes();
      f.Dest.assign(reinterpret_cast<const char*>(d.data()), d.size());
      break;
    }
    case kTypeStream:
      f.StreamID = r.uvarint();
      f.Offset = r.uvarint();
      f.FIN = (r.byte() & 1) != 0;
      f.Data = r.bytes();
      break;
    case kTypeWindow:
      f.StreamID = r.uvarint();
      f.Offset = r.uvarint();
      break;
    case kTypeReset:
      f.StreamID = r.uvarint();
      f.Code = r.uvarint();
      break;
    case kTypeClose: {
      f.Code = r.uvarint();
      const base::ByteView d = r.bytes();
      f.Reason.assign(reinterpret_cast<const char*>(d.data()), d.size());
      break;
    }
    case kTypeAck:
      if (base::Error err = parseAck(r, f)) return err;
      return r.rest();
    default:
      return base::Error::Wrap(fmt::format("{}: unknown type {:#x}", errMalformed.Message(), t),
                               errMalformed);
  }
  if (r.failed()) return truncated(t);
  return r.rest();
}

base::Error Parse(base::ByteView plaintext, std::vector<Frame>& frames) {
  std::size_t n = 0;
  base::ByteView rest = plaintext;
  while (!rest.empty()) {
    if (rest[0] == kTypePadding) break;  // the rest is padding
    if (n == frames.size()) frames.emplace_back();
    base::Result<base::ByteView> next = parseOne(rest, frames[n]);
    if (!next) {
      frames.resize(n);
      return next.error();
    }
    n++;
    rest = *next;
  }
  frames.resize(n);
  return {};
}

base::Result<std::vector<Frame>> Parse(base::ByteView plaintext) {
  std::vector<Frame> frames;
  if (base::Error err = Parse(plaintext, frames)) return err;
  return frames;
}

std::string Frame::String() const {
  switch (Type) {
    case kTypePing:
      return "PING";
    case kTypeOpen:
      return fmt::format("OPEN({} {})", StreamID, Dest);
    case kTypeStream:
      return fmt::format("STREAM({} @{} +{} fin={})", StreamID, Offset, Data.size(), FIN);
    case kTypeWindow:
      return fmt::format("WINDOW({} {})", StreamID, Offset);
    case kTypeReset:
      return fmt::format("RESET({} {})", StreamID, Code);
    case kTypeClose:
      return fmt::format("CLOSE({} {})", Code, base::Quote(Reason));
    case kTypeAck: {
      std::string out = "ACK([";
      for (std::size_t i = 0; i < Ranges.size(); i++) {
        if (i != 0) out += ' ';
        fmt::format_to(std::back_inserter(out), "{{{} {}}}", Ranges[i].Lo, Ranges[i].Hi);
      }
      fmt::format_to(std::back_inserter(out), "] delay={}\u00b5s)", AckDelay);
      return out;
    }
    default:
      return fmt::format("frame({:#x})", Type);
  }
}

bool operator==(const Frame& a, const Frame& b) {
  return a.Type == b.Type && a.StreamID == b.StreamID && a.Priority == b.Priority &&
         a.Dest == b.Dest && a.Offset == b.Offset && a.FIN == b.FIN &&
         std::equal(a.Data.begin(), a.Data.end(), b.Data.begin(), b.Data.end()) &&
         a.Code == b.Code && a.Reason == b.Reason && a.Ranges == b.Ranges &&
         a.AckDelay == b.AckDelay;
}

}  // namespace mirvak::wire
