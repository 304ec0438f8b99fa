#pragma once

// Addresses and the four-tuple that names a TCP connection or UDP flow.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/bytes.h"

namespace mirvak::tun {

// An IPv4 or IPv6 address. IPv4 uses the first 4 bytes of `bytes`, the rest stays zero,
// so two addresses compare equal exactly when family and bytes match.
struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;

  static IpAddr V4(const std::uint8_t* p) {
    IpAddr a;
    std::memcpy(a.bytes.data(), p, 4);
    return a;
  }
  static IpAddr V6(const std::uint8_t* p) {
    IpAddr a;
    std::memcpy(a.bytes.data(), p, 16);
    a.v6 = true;
    return a;
  }
  std::size_t size() const { return v6 ? 16 : 4; }
  base::ByteView view() const { return {bytes.data(), size()}; }
  // Dotted decimal, or the RFC 5952 text of an IPv6 address.
  std::string String() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// One end of a flow.
struct Endpoint {
  IpAddr addr;
  std::uint16_t port = 0;
  // "a.b.c.d:port" or "[v6]:port", the destination text of a stream.
  std::string String() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A connection as the program sees it: `src` is the program's end, `dst` the destination it
// addressed (which this stack answers as).
struct Tuple {
  Endpoint src;
  Endpoint dst;
  friend bool operator==(const Tuple&, const Tuple&) = default;
};

}  // namespace mirvak::tun
