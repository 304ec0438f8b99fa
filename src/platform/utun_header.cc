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

base::ByteView StripUtunFamily(base::ByteView b) {
  if (b.size() <= 4) return {};
  const std::uint32_t af = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                           (std::uint32_t{b[2]} << 8) | b[3];
  if (af != kDarwinAfInet && af != kDarwinAfInet6) return {};
  return b.subspan(4);
}

}  // namespace mirvak::platform
