#include "platform/tun_device.h"

namespace mirvak::platform {

namespace {

void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

bool PutUtunFamily(std::uint8_t* packet, std::size_t len) {
  if (len == 0) return false;
  switch (packet[0] >> 4) {
    case 4:
      store32(packet - 4, kDarwinAfInet);
      return true;
    case 6:
      store32(packet - 4, kDarwinAfInet6);
      return true;
    default:
      return false;
  }
}

void VnetHeader::Put(std::uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  auto le16 = [](std::uint8_t* q, std::uint16_t v) {
    q[0] = static_cast<std::uint8_t>(v);
    q[1] = static_cast<std::uint8_t>(v >> 8);
  };
  le16(p + 2, hdrLen);
  le16(p + 4, gsoSize);
  le16(p + 6, csumStart);
  le16(p + 8, csumOffset);
}

VnetHeader VnetHeader::Get(const std::uint8_t* p) {
  auto le16 = [](const std::uint8_t* q) {
    return static_cast<std::uint16_t>(q[0] | (q[1] << 8));
  };
  VnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.hdrLen = le16(p + 2);
  h.gsoSize = le16(p + 4);
  h.csumStart = le16(p + 6);
  h.csumOffset = le16(p + 8);
  return h;
}

base::ByteView StripUtunFamily(base::ByteView b) {
  if (b.size() <= 4) return {};
  const std::uint32_t af = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                           (std::uint32_t{b[2]} << 8) | b[3];
  if (af != kDarwinAfInet && af != kDarwinAfInet6) return {};
  return b.subspan(4);
}

}  // namespace mirvak::platform
