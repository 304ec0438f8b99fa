/*
 * Tells whether an address falls in a fixed list of IP prefixes and hands that list out as Prefix
 * values. The included tables hold parallel arrays for each family: entry i of the first
 * addresses, the last addresses and the lengths describes the same prefix. Text enters through
 * Contains, which parses it and passes the binary address to ContainsV4 or ContainsV6. The tables
 * must stay sorted and free of overlaps, since both lookups check a single candidate.
 */
#include "split/split.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace mirvak::split {

namespace {

// An IPv6 address as two host-order halves, compared as one 128-bit number.
struct U128 {
  std::uint64_t hi;
  std::uint64_t lo;
};
// The low halves count only when the high ones are equal, so {1, 0} sorts after {0, 5}. The binary
// search in ContainsV6 depends on this order.
constexpr bool operator<(const U128& a, const U128& b) {
  return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}
constexpr bool operator<=(const U128& a, const U128& b) { return !(b < a); }

#include "split/iran_data.inc"

// Big-endian on any machine, so comparing two loaded numbers orders addresses as comparing their
// bytes would.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

std::string Prefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

std::vector<Prefix> Iran(bool ipv6) {
  std::vector<Prefix> out;
  if (ipv6) {
    out.resize(kV6Count);
    for (std::size_t i = 0; i < kV6Count; i++) {
      out[i].v6 = true;
      store64(out[i].addr.data(), kV6First[i].hi);
      store64(out[i].addr.data() + 8, kV6First[i].lo);
      out[i].bits = kV6Bits[i];
    }
  } else {
    out.resize(kV4Count);
    for (std::size_t i = 0; i < kV4Count; i++) {
      std::uint32_t a = kV4First[i];
      // 0x02390300 becomes 2, 57, 3, 0. The braced list also zeroes the other 12 bytes, which the
      // defaulted == compares too.
      out[i].addr = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                     static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
      out[i].bits = kV4Bits[i];
    }
  }
  return out;
}

std::size_t IranCount(bool ipv6) { return ipv6 ? kV6Count : kV4Count; }

bool ContainsV4(std::uint32_t addr) {
  // n = the number of prefixes whose first address is <= addr; the n-th is the only one
  // that can hold addr, since the prefixes are sorted and do not overlap.
  const std::uint32_t* end = kV4First + kV4Count;
  std::size_t n = static_cast<std::size_t>(std::upper_bound(kV4First, end, addr) - kV4First);
  // With n == 0 the address lies below the first prefix, and n - 1 would wrap around.
  return n != 0 && addr <= kV4Last[n - 1];
}

bool ContainsV6(std::span<const std::uint8_t, 16> addr) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr.data(), kMapped, sizeof kMapped) == 0) {
    // The cast keeps bytes 12 to 15, the IPv4 address; the 0xffff marker is in the upper half and
    // falls away.
    return ContainsV4(static_cast<std::uint32_t>(load64(addr.data() + 8)));
  }
  U128 a{load64(addr.data()), load64(addr.data() + 8)};
  const U128* end = kV6First + kV6Count;
  std::size_t n = static_cast<std::size_t>(std::upper_bound(kV6First, end, a) - kV6First);
  return n != 0 && a <= kV6Last[n - 1];
}

bool Contains(std::string_view addr) {
  char buf[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a terminated string, so one byte of buf is kept for the NUL.
  if (addr.empty() || addr.size() >= sizeof buf) return false;
  std::memcpy(buf, addr.data(), addr.size());
  buf[addr.size()] = '\0';
  if (std::memchr(buf, '\0', addr.size()) != nullptr) return false;  // an embedded NUL
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, buf, bytes) == 1) {
    return ContainsV4(static_cast<std::uint32_t>(bytes[0]) << 24 |
                      static_cast<std::uint32_t>(bytes[1]) << 16 |
                      static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3]);
  }
  // A zone ("%en0") does not parse here, so such an address matches nothing.
  if (::inet_pton(AF_INET6, buf, bytes) == 1) return ContainsV6(std::span<const std::uint8_t, 16>(bytes));
  return false;
}

}  // namespace mirvak::split
