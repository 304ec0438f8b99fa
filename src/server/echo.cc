#include "server/echo.h"

namespace mirvak::server {

std::uint16_t InternetChecksum(base::ByteView data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
  if (i < data.size()) sum += std::uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

base::Bytes EchoRequest(std::uint16_t id, std::uint16_t seq, base::ByteView data) {
  base::Bytes m(8 + data.size());
  m[0] = 8;  // echo request
  m[1] = 0;
  m[4] = static_cast<std::uint8_t>(id >> 8);
  m[5] = static_cast<std::uint8_t>(id);
  m[6] = static_cast<std::uint8_t>(seq >> 8);
  m[7] = static_cast<std::uint8_t>(seq);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  std::uint16_t c = InternetChecksum(m);
  m[2] = static_cast<std::uint8_t>(c >> 8);
  m[3] = static_cast<std::uint8_t>(c);
  return m;
}

std::optional<base::Bytes> ReplyPayload(base::ByteView raw, bool withIPHeader) {
  if (withIPHeader) {
    if (raw.size() < 20 || (raw[0] >> 4) != 4) return std::nullopt;
    std::size_t ihl = std::size_t{raw[0] & 0x0fu} * 4;
    if (ihl < 20 || raw.size() < ihl) return std::nullopt;
    raw = raw.subspan(ihl);
  }
  if (raw.size() < 8 || raw[0] != 0 || raw[1] != 0) return std::nullopt;
  // The kernel has checked datagram-socket replies; raw ones are checked here.
  if (withIPHeader && InternetChecksum(raw) != 0) return std::nullopt;
  base::Bytes out;
  out.reserve(raw.size() - 6);
  out.push_back(raw[6]);
  out.push_back(raw[7]);
  out.insert(out.end(), raw.begin() + 8, raw.end());
  return out;
}

}  // namespace mirvak::server
