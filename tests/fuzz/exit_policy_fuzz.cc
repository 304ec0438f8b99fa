// The exit-node policy (IsInternalAddress) against a small classifier of its own, written
// here from the address registries rather than from the policy's code: a table of IPv6
// prefixes, each internal, external, or carrying an IPv4 address at some place.
//
// Input: one mode byte, then 16 address bytes (mode bit 0 clear: an IPv6 address; set: an
// IPv4 one from the first 4), then free text for the last mode. Checked:
//   - every IPv6 address that carries an IPv4 address gets the verdict of that address;
//   - every other IPv6 address gets the table's verdict;
//   - an IPv4 address the table calls internal is internal (the policy may refuse more);
//   - the verdict does not depend on the spelling (compressed, full, upper case, dotted tail,
//     zone index);
//   - free text never crashes the policy.

#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "server/destination.h"

namespace {

using mirvak::server::IsInternalAddress;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "exit_policy: %s\n", what.c_str());
    std::abort();
  }
}

__extension__ typedef unsigned __int128 u128;

// The address as a 128-bit number, first byte most significant.
u128 number(const std::uint8_t a[16]) {
  u128 n = 0;
  for (int i = 0; i < 16; i++) n = (n << 8) | a[i];
  return n;
}

bool within(u128 n, u128 prefix, int len) {
  if (len == 0) return true;
  const int shift = 128 - len;
  return (n >> shift) == (prefix >> shift);
}

u128 hi(std::uint64_t top) { return static_cast<u128>(top) << 64; }

std::uint32_t v4Bits(u128 n, int fromBit) {
  return static_cast<std::uint32_t>(n >> (128 - fromBit - 32));
}

// IPv4 ranges that are never public destinations (RFC 6890's not globally reachable ones that
// the policy covers).
bool v4Internal(std::uint32_t a) {
  struct range {
    std::uint32_t prefix;
    int len;
  };
  static const range kRanges[] = {
      {0x00000000, 8},  {0x0a000000, 8},  {0x7f000000, 8},  {0xa9fe0000, 16},
      {0xac100000, 12}, {0xc0a80000, 16}, {0xe0000000, 3},
  };
  for (const range& r : kRanges) {
    if ((a >> (32 - r.len)) == (r.prefix >> (32 - r.len))) return true;
  }
  return false;
}

std::string v4Text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

enum class Verdict { kInternal, kExternal, kCarries };

struct Classified {
  Verdict verdict = Verdict::kExternal;
  std::uint32_t v4[2] = {0, 0};  // the carried addresses (Teredo: two)
  int count = 0;
};

Classified classify(const std::uint8_t a[16]) {
  const u128 n = number(a);
  Classified c;
  auto carries = [&](int fromBit, bool inverted = false) {
    std::uint32_t v = v4Bits(n, fromBit);
    c.v4[c.count++] = inverted ? ~v : v;
    c.verdict = Verdict::kCarries;
  };
  if (within(n, 0, 96)) {
    carries(96);  // IPv4-compatible, with :: and ::1
  } else if (within(n, 0xffff00000000ull, 96)) {
    carries(96);  // IPv4-mapped
  } else if (within(n, 0xffff0000ull << 32, 96)) {
    carries(96);  // IPv4-translated ::ffff:0:0/96
  } else if (within(n, hi(0x0064ff9b00000000ull), 96)) {
    carries(96);  // NAT64
  } else if (within(n, hi(0x0064ff9b00010000ull), 96)) {
    carries(96);  // local-use NAT64, /96 layout
  } else if (within(n, hi(0x0064ff9b00010000ull), 48)) {
    c.verdict = Verdict::kInternal;  // local-use NAT64, layout unknown
  } else if (within(n, hi(0x2002000000000000ull), 16)) {
    carries(16);  // 6to4
  } else if (within(n, hi(0x2001000000000000ull), 32)) {
    carries(32);  // Teredo server
    carries(96, /*inverted=*/true);  // Teredo client
  } else if (within(n, hi(0xfc00000000000000ull), 7) || within(n, hi(0xfe80000000000000ull), 10) ||
             within(n, hi(0xfec0000000000000ull), 10) || within(n, hi(0xff00000000000000ull), 8)) {
    c.verdict = Verdict::kInternal;
  }
  return c;
}

// The same address spelt out in full, each group of four hex digits.
std::string fullText(const std::uint8_t a[16], bool upper) {
  std::string out;
  char buf[8];
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(buf, sizeof buf, upper ? "%02X%02X" : "%02x%02x", a[i], a[i + 1]);
    if (i) out += ':';
    out += buf;
  }
  return out;
}

std::string dottedTail(const std::uint8_t a[16]) {
  std::string out;
  char buf[8];
  for (int i = 0; i < 12; i += 2) {
    std::snprintf(buf, sizeof buf, "%x:", a[i] << 8 | a[i + 1]);
    out += buf;
  }
  return out + v4Text(static_cast<std::uint32_t>(a[12]) << 24 | a[13] << 16 | a[14] << 8 | a[15]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  if (mode % 4 == 3) {  // free text
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)IsInternalAddress(text);
    return 0;
  }
  std::uint8_t a[16] = {};
  for (std::size_t i = 0; i < 16 && i + 1 < size; i++) a[i] = data[i + 1];

  if (mode & 1) {  // IPv4
    const std::uint32_t v = static_cast<std::uint32_t>(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3];
    if (v4Internal(v)) check(IsInternalAddress(v4Text(v)), v4Text(v) + " called external");
    return 0;
  }
  // Steer some inputs into the prefixes that matter: mode's upper bits pick one.
  struct steer {
    std::uint8_t bytes[12];
    int len;
  };
  static const steer kSteer[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12},           // ::a.b.c.d
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 12},     // ::ffff:a.b.c.d
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 12},     // ::ffff:0:a.b.c.d
      {{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 12},  // 64:ff9b::/96
      {{0, 0x64, 0xff, 0x9b, 0, 1}, 6},                      // 64:ff9b:1::/48
      {{0x20, 0x02}, 2},                                     // 2002::/16
      {{0x20, 0x01, 0, 0}, 4},                               // 2001::/32
      {{0xfe}, 1},                                           // fe00::/8
  };
  if (const int pick = mode >> 2; pick >= 1 && pick <= static_cast<int>(std::size(kSteer))) {
    const steer& st = kSteer[pick - 1];
    std::memcpy(a, st.bytes, static_cast<std::size_t>(st.len));
  }

  char text[INET6_ADDRSTRLEN];
  check(inet_ntop(AF_INET6, a, text, sizeof text) != nullptr, "inet_ntop");
  const bool verdict = IsInternalAddress(text);
  const Classified c = classify(a);
  switch (c.verdict) {
    case Verdict::kInternal:
      check(verdict, std::string(text) + " called external");
      break;
    case Verdict::kExternal:
      check(!verdict, std::string(text) + " called internal");
      break;
    case Verdict::kCarries: {
      bool any = false;
      for (int i = 0; i < c.count; i++) any = any || IsInternalAddress(v4Text(c.v4[i]));
      check(verdict == any, std::string(text) + " not judged by the IPv4 address it carries");
      for (int i = 0; i < c.count; i++) {
        if (v4Internal(c.v4[i])) check(verdict, std::string(text) + " called external");
      }
      break;
    }
  }
  const std::string spellings[] = {
      fullText(a, false),
      fullText(a, true),
      dottedTail(a),
      std::string(text) + "%1",
      std::string(text) + "%eth0",
  };
  for (const std::string& s : spellings) {
    check(IsInternalAddress(s) == verdict, s + " judged unlike " + text);
  }
  return 0;
}
