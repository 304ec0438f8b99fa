/*
 * Encodes and decodes darwin routing messages as raw bytes: BuildRouteMsg turns one prefix and its
 * way out into a request, and PickDefault walks a kernel dump for the first usable default route.
 * Both rely on one layout: a fixed header, then socket addresses in ascending order of their bits
 * in the header's address mask, each padded to four bytes. A link-local IPv6 gateway holds its
 * interface index in bytes 2 and 3 in a message but a %zone suffix in text, so one function embeds
 * the index and the other removes it. No state is kept between calls.
 */
#include "platform/route_msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace mirvak::platform::darwin {

namespace {

constexpr std::size_t kSockaddrInSize = 16;
constexpr std::size_t kSockaddrIn6Size = 28;
constexpr std::size_t kSockaddrDlSize = 20;  // with its 12-byte data area

// An address of length 0 still takes four bytes; a 5-byte mask takes 8, and 16 stays 16.
constexpr std::size_t roundup4(std::size_t n) { return n == 0 ? 4 : (n + 3) & ~std::size_t{3}; }

template <typename T>
void put(std::vector<std::uint8_t>& b, std::size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);  // native byte order, as the kernel reads it
}

// Checks no bounds: the caller makes sure the value lies inside b. Copying also keeps reads at
// unaligned offsets defined.
template <typename T>
T get(std::span<const std::uint8_t> b, std::size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Appends a sockaddr_in / sockaddr_in6 with `addr` (4 or 16 bytes).
void appendInet(std::vector<std::uint8_t>& b, bool v6, const std::uint8_t* addr) {
  std::size_t off = b.size();
  std::size_t len = v6 ? kSockaddrIn6Size : kSockaddrInSize;
  b.resize(off + roundup4(len));
  b[off] = static_cast<std::uint8_t>(len);
  b[off + 1] = v6 ? kAfInet6 : kAfInet;
  // port, and flowinfo for IPv6, stay zero
  std::memcpy(b.data() + off + (v6 ? 8 : 4), addr, v6 ? 16 : 4);
}

// Appends a sockaddr_dl naming an interface.
void appendLink(std::vector<std::uint8_t>& b, unsigned ifindex, const std::string& ifname) {
  std::size_t off = b.size();
  // The length field is one byte, so the 8 fixed bytes and the name together may not pass 255.
  std::size_t nlen = std::min<std::size_t>(ifname.size(), 255 - 8);
  // "en0" needs 8 + 3 = 11 bytes and is raised to 20; a 15-byte name needs 23 and is padded to 24.
  std::size_t len = std::max(kSockaddrDlSize, 8 + nlen);
  b.resize(off + roundup4(len));
  b[off] = static_cast<std::uint8_t>(len);
  b[off + 1] = kAfLink;
  put<std::uint16_t>(b, off + 2, static_cast<std::uint16_t>(ifindex));
  b[off + 4] = 0;                               // sdl_type
  b[off + 5] = static_cast<std::uint8_t>(nlen);  // sdl_nlen
  b[off + 6] = 0;                               // sdl_alen
  b[off + 7] = 0;                               // sdl_slen
  std::memcpy(b.data() + off + 8, ifname.data(), nlen);
}

bool allZero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t c) { return c == 0; });
}

// One socket address of a message: its bytes as far as its length says.
using Sockaddr = std::span<const std::uint8_t>;

// The size tests cover the address bytes (4 to 7 here, 8 to 23 for IPv6), so callers can read them
// without another check.
bool isInet(Sockaddr sa) { return sa.size() >= 8 && sa[1] == kAfInet; }
bool isInet6(Sockaddr sa) { return sa.size() >= 24 && sa[1] == kAfInet6; }

}  // namespace

base::Result<std::vector<std::uint8_t>> BuildRouteMsg(std::uint8_t type, std::int32_t seq,
                                                      std::int32_t pid, const split::Prefix& dst,
                                                      const std::string& ifname, unsigned ifindex,
                                                      const std::string& gateway) {
  std::array<std::uint8_t, 16> gw{};
  bool gwV6 = false;
  if (!gateway.empty()) {
    // The zone text is not looked up, since ifindex names the interface. Having one rules out
    // IPv4, and an empty one ("fe80::1%") is refused.
    std::size_t pct = gateway.find('%');
    std::string text = gateway.substr(0, pct);
    bool zoned = pct != std::string::npos;
    if (!zoned && ::inet_pton(AF_INET, text.c_str(), gw.data()) == 1) {
      gwV6 = false;
    } else if ((!zoned || pct + 1 < gateway.size()) &&
               ::inet_pton(AF_INET6, text.c_str(), gw.data()) == 1) {
      gwV6 = true;
      // For fe80::/10 the index goes into the address, high byte first: fe80::1 on interface 11
      // becomes fe80:b::1.
      if (gw[0] == 0xfe && (gw[1] & 0xc0) == 0x80) {
        gw[2] = static_cast<std::uint8_t>(ifindex >> 8);
        gw[3] = static_cast<std::uint8_t>(ifindex);
      }
    } else {
      return base::Error::New("parse gateway \"" + gateway + "\": not an IP address");
    }
  }

  std::vector<std::uint8_t> b(kRtMsghdrSize, 0);
  b[2] = kRtmVersion;
  b[3] = type;
  put<std::uint16_t>(b, 4, 0);  // interface index: the gateway address names the way
  std::uint32_t flags = kRtfUp | kRtfStatic | (gateway.empty() ? 0 : kRtfGateway);
  put<std::int32_t>(b, 8, static_cast<std::int32_t>(flags));
  put<std::int32_t>(b, 12, static_cast<std::int32_t>(kRtaDst | kRtaGateway | kRtaNetmask));
  put<std::int32_t>(b, 16, pid);
  put<std::int32_t>(b, 20, seq);

  // Destination, gateway, netmask: the order must follow the address bits, because nothing else in
  // the message tells the reader which address is which.
  appendInet(b, dst.v6, dst.addr.data());
  if (gateway.empty()) {
    appendLink(b, ifindex, ifname);
  } else {
    appendInet(b, gwV6, gw.data());
  }
  std::array<std::uint8_t, 16> mask{};
  // Sets the leading bits one by one: 12 bits give ff f0 and zeros after. A length beyond the
  // family's width stops at the full mask.
  for (int i = 0; i < dst.bits && i < (dst.v6 ? 128 : 32); i++) {
    mask[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  appendInet(b, dst.v6, mask.data());
  // The total length is known only after the last address is appended.
  put<std::uint16_t>(b, 0, static_cast<std::uint16_t>(b.size()));
  return b;
}

std::optional<DefRoute> PickDefault(std::span<const std::uint8_t> dump, int af,
                                    const IndexToNameFunc& indexToName) {
  std::size_t off = 0;
  while (off + 4 <= dump.size()) {
    std::size_t msglen = get<std::uint16_t>(dump, off);
    if (msglen < 4 || msglen > dump.size() - off) break;  // no way to the next message
    std::span<const std::uint8_t> m = dump.subspan(off, msglen);
    off += msglen;
    // Skipped by its own length, so an unfamiliar message does not end the walk.
    if (m[2] != kRtmVersion || m.size() < kRtMsghdrSize) continue;
    std::uint16_t index = get<std::uint16_t>(m, 4);
    auto flags = static_cast<std::uint32_t>(get<std::int32_t>(m, 8));
    auto addrs = static_cast<std::uint32_t>(get<std::int32_t>(m, 12));

    // Slot i holds the address of mask bit i: 0 destination, 1 gateway, 2 netmask. An absent bit
    // leaves its slot empty and takes no bytes.
    std::array<std::optional<Sockaddr>, 8> sa;
    std::size_t at = kRtMsghdrSize;
    bool broken = false;
    for (int i = 0; i < 8 && !broken; i++) {
      if (!(addrs & (1u << i))) continue;
      // Padding can carry the offset past the end of the message, so this must come before the
      // length byte is read.
      if (at >= m.size()) {
        broken = true;
        break;
      }
      std::size_t len = m[at];
      if (len > m.size() - at) {
        broken = true;
        break;
      }
      sa[static_cast<std::size_t>(i)] = m.subspan(at, len);
      at += roundup4(len);
    }
    if (broken) continue;

    // Interface-scoped routes serve only bound sockets and are not the system's default.
    if (!(flags & kRtfUp) || (flags & kRtfIfscope)) continue;
    const auto& dst = sa[0];
    if (!dst) continue;
    bool zeroDst = (isInet(*dst) && allZero(dst->subspan(4, 4))) ||
                   (isInet6(*dst) && allZero(dst->subspan(8, 16)));
    if (!zeroDst) continue;
    // A netmask's address starts where the destination family puts it; darwin shortens
    // masks to their last non-zero byte, and the bytes left out are zero.
    if (const auto& mask = sa[2]) {
      std::size_t from = isInet6(*dst) ? 8 : 4;
      if (mask->size() > from && !allZero(mask->subspan(from))) continue;
    }
    auto name = indexToName ? indexToName(index) : std::nullopt;
    // An index without a name is passed over too, so an empty indexToName yields no route at all.
    if (!name || name->rfind("utun", 0) == 0) continue;

    DefRoute r{af, *name, ""};
    // A gateway of another family, such as a link address, leaves the text empty: the route goes
    // straight to its interface.
    if (const auto& gw = sa[1]) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (isInet(*gw)) {
        ::inet_ntop(AF_INET, gw->data() + 4, buf, sizeof buf);
        r.gateway = buf;
      } else if (isInet6(*gw)) {
        std::array<std::uint8_t, 16> a;
        std::memcpy(a.data(), gw->data() + 8, 16);
        bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
        // Clears the embedded index before printing, so fe80:b::1 on en0 reads fe80::1%en0.
        if (linkLocal) a[2] = a[3] = 0;
        ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
        r.gateway = buf;
        if (linkLocal) r.gateway += "%" + *name;
      }
    }
    // The first match in dump order wins; af only labels the result and filters nothing here.
    return r;
  }
  return std::nullopt;
}

}  // namespace mirvak::platform::darwin
