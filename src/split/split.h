#pragma once

// The address ranges allocated to Iran, compiled into the program, and the test whether an
// address lies in one of them. The list comes from data/ir-ipv4-aggregated.txt and
// data/ir-ipv6-aggregated.txt (see data/README.md), turned into sorted arrays at build
// time: nothing is loaded or parsed at run time, and the lists are immutable, so every
// function here is thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::split {

// One IP prefix of the list.
struct Prefix {
  bool v6 = false;
  // The network address in network byte order: 4 bytes used for IPv4, 16 for IPv6.
  std::array<std::uint8_t, 16> addr{};
  int bits = 0;  // the prefix length

  // CIDR text: "2.57.3.0/24", "2001:678:b0::/46".
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

// `Iran`: a fresh copy of the IPv6 list when `ipv6`, else of the IPv4 list, in ascending
// order of address, no two prefixes overlapping. The caller may change the copy.
std::vector<Prefix> Iran(bool ipv6);

// The number of prefixes of each family (the sizes of Iran(false) and Iran(true)).
std::size_t IranCount(bool ipv6);

// `Contains`: whether the address lies in one of the prefixes. One binary search over the
// family's sorted first addresses and one compare with the found prefix's last address; no
// allocation.
//
// IPv4 address as a host-order integer (2.57.3.0 is 0x02390300).
bool ContainsV4(std::uint32_t addr);
// IPv6 address in network byte order. An IPv4-mapped address (::ffff:a.b.c.d) is looked up
// as its IPv4 address.
bool ContainsV6(std::span<const std::uint8_t, 16> addr);
// An address in text form: dotted IPv4 or IPv6 text. Text that is not an address (the empty
// text included) and an IPv6 address with a zone ("fe80::1%en0") match nothing.
bool Contains(std::string_view addr);

}  // namespace mirvak::split
