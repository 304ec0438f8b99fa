#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"

// The server's side of ping through the tunnel: each frame payload of an "icmp:" stream is a
// 2-byte big-endian sequence number followed by the echo data; the server sends an ICMP
// echo request with them to the destination and returns each echo reply the same way.
namespace mirvak::server {

// The Internet checksum (RFC 1071) of data.
std::uint16_t InternetChecksum(base::ByteView data);

// An ICMP echo request (type 8) with identifier, sequence and data, checksum filled in.
// On an unprivileged ICMP datagram socket the kernel replaces the identifier.
base::Bytes EchoRequest(std::uint16_t id, std::uint16_t seq, base::ByteView data);

// An echo reply read from a socket, as a frame payload (sequence, then data). raw is the
// ICMP message (an IPv4 header in front is skipped when withIPHeader). nullopt when the
// message is not a well-formed echo reply (or its checksum is wrong on a raw socket).
std::optional<base::Bytes> ReplyPayload(base::ByteView raw, bool withIPHeader);

}  // namespace mirvak::server
