#pragma once

// IP packets as they cross the TUN device: one checked parse into views (after which the
// accessors cannot fail) and the writers of the headers this stack sends. Pure functions
// over caller buffers, thread-safe.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "tun/addr.h"

namespace mirvak::tun {

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmp6 = 58;
inline constexpr std::uint8_t kProtoFragment6 = 44;  // the IPv6 fragment header

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::size_t kTcpHeaderSize = 20;
inline constexpr std::size_t kUdpHeaderSize = 8;
inline constexpr std::size_t kFragmentHeaderSize = 8;  // IPv6

// Why an input packet was dropped; the stack counts each reason.
enum class Drop : std::uint8_t {
  kNone,
  kMalformed,    // bad version, lengths or header fields
  kChecksum,     // IPv4 header, TCP or UDP checksum wrong
  kFragment,     // a fragment (never reassembled)
  kUnsupported,  // a transport this stack does not terminate
  kNoConnection, // a segment for no connection (answered with a reset where due)
  kRefused,      // refused by the handler or the SYN limit
  kCount,
};

// A checked IP packet: addresses, the transport protocol and its bytes.
struct IpPacket {
  bool v6 = false;
  IpAddr src;
  IpAddr dst;
  std::uint8_t protocol = 0;  // after IPv6 extension headers
  bool fragment = false;      // IPv4 MF or offset, or an IPv6 fragment header
  base::ByteView transport;   // from the transport header to the end of the IP payload
  // Of a fragment: its identification (16 bits in IPv4), the byte offset of its data in the
  // datagram, and whether more fragments follow. `transport` is then the fragment's data.
  std::uint32_t fragId = 0;
  std::size_t fragOffset = 0;
  bool fragMore = false;
};

// Parses the IP header (IPv4 with its checksum; IPv6 walking hop-by-hop, routing,
// destination options, fragment and authentication headers). Bytes after the IP total
// length are ignored. Returns kNone on success.
// With verify false the IPv4 header checksum is not checked (packets the kernel made and
// marked as checksummed or to be checksummed, with offloads).
Drop ParseIp(base::ByteView packet, IpPacket& out, bool verify = true);

// TCP flags.
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;

struct SackBlock {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

// A checked TCP segment with its options decoded.
struct TcpSegment {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;  // unscaled
  int mss = -1;              // MSS option, -1 when absent
  int wscale = -1;           // window-scale shift (capped at 14), -1 when absent
  bool sackPermitted = false;
  int sackCount = 0;
  SackBlock sack[4];
  base::ByteView data;
  // Length in sequence space: data plus SYN and FIN.
  std::uint32_t seqLen() const {
    return static_cast<std::uint32_t>(data.size()) + ((flags & kSyn) ? 1 : 0) +
           ((flags & kFin) ? 1 : 0);
  }
};

// Parses and checks (checksum over the pseudo header included) the TCP segment of ip.
Drop ParseTcp(const IpPacket& ip, TcpSegment& out, bool verify = true);

struct UdpDatagram {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  base::ByteView data;
};

// Parses and checks the UDP datagram of ip (a zero IPv4 checksum means none; IPv6 requires
// one).
Drop ParseUdp(const IpPacket& ip, UdpDatagram& out, bool verify = true);

// Writes the 8-byte UDP header of a datagram from src to dst with its checksum (over the
// pseudo header, the header and payload; a zero result is sent as 0xffff).
void WriteUdpHeader(std::uint8_t* u, const IpAddr& src, std::uint16_t srcPort, const IpAddr& dst,
                    std::uint16_t dstPort, base::ByteView payload);

// The largest UDP payload one IP datagram carries: 65,507 bytes over IPv4 (its total length
// is 16 bits), 65,527 over IPv6 (the UDP length is 16 bits).
std::size_t MaxUdpPayload(bool v6);

// How a UDP datagram too large for one packet of the MTU is cut into IP fragments
// (RFC 791 for IPv4; RFC 8200 4.5 for IPv6, with a fragment header): every fragment but
// the last carries `step` bytes of the datagram (UDP header and payload), a multiple of 8;
// the first holds the UDP header.
struct UdpFragments {
  std::size_t count = 0;  // packets
  std::size_t step = 0;
  std::size_t udpLen = 0;  // UDP header and payload
};
// The plan for payloadLen bytes at this MTU (which must leave room for the IP and fragment
// headers, 8 data bytes and the UDP header in the first fragment: every MTU from 68 does).
UdpFragments PlanUdpFragments(bool v6, std::size_t payloadLen, std::size_t mtu);
// Writes fragment i of the plan at p and returns its length: the IP header (IPv4:
// identification the low 16 bits of ident, more-fragments on all but the last, the offset in
// 8-byte units, no don't-fragment; IPv6: a fragment header with identification ident), then
// its slice of the datagram made of the 8 bytes of udpHeader and the payload.
std::size_t WriteUdpFragment(std::uint8_t* p, const IpAddr& src, const IpAddr& dst,
                             const UdpFragments& plan, std::size_t i,
                             const std::uint8_t* udpHeader, base::ByteView payload,
                             std::uint32_t ident);

// A UDP super-packet of segmentation offload (USO): one IP header (IPv4, or IPv6 without
// extension headers), one UDP header, then the payloads of several datagrams of gsoSize
// bytes each, the last one maybe shorter. UdpSegments tells how many datagrams it holds (0
// when it is not such a packet); UdpSegment writes datagram i at out as a packet of its own
// (IPv4 total length, identification plus i and header checksum, or IPv6 payload length;
// UDP length and checksum) and returns its length. out holds the IP and UDP headers and
// gsoSize bytes.
std::size_t UdpSegments(base::ByteView super, std::size_t gsoSize);
std::size_t UdpSegment(base::ByteView super, std::size_t gsoSize, std::size_t i,
                       std::uint8_t* out);

// Writes an IPv4 (20 bytes, with its checksum) or IPv6 (40 bytes) header for `payloadLen`
// bytes of `protocol` from src to dst at p; returns the header size.
std::size_t WriteIpHeader(std::uint8_t* p, const IpAddr& src, const IpAddr& dst,
                          std::uint8_t protocol, std::size_t payloadLen);

// The IP header size of a family.
inline std::size_t IpHeaderSize(bool v6) { return v6 ? kIpv6HeaderSize : kIpv4HeaderSize; }

// Big-endian helpers.
inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t Load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace mirvak::tun
