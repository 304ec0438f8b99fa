#include "tun/packet.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tun/checksum.h"

namespace mirvak::tun {

std::string IpAddr::String() const {
  if (!v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  // RFC 5952: lower case, the longest run (two or more) of zero groups as "::".
  std::uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = Load16(&bytes[static_cast<std::size_t>(2 * i)]);
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen && j - i >= 2) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; i++) {
    if (i == bestAt) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", g[i]);
  }
  return s;
}

std::string Endpoint::String() const {
  if (addr.v6) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

namespace {

Drop parseV4(base::ByteView p, IpPacket& out, bool verify) {
  if (p.size() < kIpv4HeaderSize) return Drop::kMalformed;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  const std::size_t total = Load16(&p[2]);
  if (ihl < kIpv4HeaderSize || total < ihl || total > p.size()) return Drop::kMalformed;
  if (verify && Finish(Sum(p.first(ihl))) != 0) return Drop::kChecksum;
  const std::uint16_t frag = Load16(&p[6]);
  out.v6 = false;
  out.fragment = (frag & 0x2000) != 0 || (frag & 0x1fff) != 0;
  out.fragMore = (frag & 0x2000) != 0;
  out.fragOffset = std::size_t{frag & 0x1fffu} * 8;
  out.fragId = Load16(&p[4]);
  out.protocol = p[9];
  out.src = IpAddr::V4(&p[12]);
  out.dst = IpAddr::V4(&p[16]);
  out.transport = p.subspan(ihl, total - ihl);
  return Drop::kNone;
}

Drop parseV6(base::ByteView p, IpPacket& out) {
  if (p.size() < kIpv6HeaderSize) return Drop::kMalformed;
  const std::size_t payload = Load16(&p[4]);
  if (kIpv6HeaderSize + payload > p.size()) return Drop::kMalformed;  // jumbograms unsupported
  out.v6 = true;
  out.fragment = false;
  out.src = IpAddr::V6(&p[8]);
  out.dst = IpAddr::V6(&p[24]);
  std::uint8_t next = p[6];
  base::ByteView rest = p.subspan(kIpv6HeaderSize, payload);
  // Walk the extension headers to the transport. Each has its next header in byte 0.
  for (int hops = 0;; hops++) {
    if (hops > 16) return Drop::kMalformed;
    std::size_t len = 0;
    switch (next) {
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60:   // destination options
        if (rest.size() < 8) return Drop::kMalformed;
        len = (static_cast<std::size_t>(rest[1]) + 1) * 8;
        break;
      case 44:  // fragment
        if (rest.size() < 8) return Drop::kMalformed;
        out.fragment = true;
        out.fragOffset = Load16(&rest[2]) & 0xfff8u;
        out.fragMore = (rest[3] & 1) != 0;
        out.fragId = Load32(&rest[4]);
        len = 8;
        break;
      case 51:  // authentication header: length in 4-byte units, minus 2
        if (rest.size() < 8) return Drop::kMalformed;
        len = (static_cast<std::size_t>(rest[1]) + 2) * 4;
        break;
      default:
        out.protocol = next;
        out.transport = rest;
        return Drop::kNone;
    }
    if (len > rest.size()) return Drop::kMalformed;
    next = rest[0];
    rest = rest.subspan(len);
  }
}

}  // namespace

Drop ParseIp(base::ByteView packet, IpPacket& out, bool verify) {
  if (packet.empty()) return Drop::kMalformed;
  switch (packet[0] >> 4) {
    case 4:
      return parseV4(packet, out, verify);
    case 6:
      return parseV6(packet, out);
    default:
      return Drop::kMalformed;
  }
}

Drop ParseTcp(const IpPacket& ip, TcpSegment& out, bool verify) {
  base::ByteView t = ip.transport;
  if (t.size() < kTcpHeaderSize) return Drop::kMalformed;
  const std::size_t off = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (off < kTcpHeaderSize || off > t.size()) return Drop::kMalformed;
  const std::uint32_t sum = verify ? PseudoHeaderSum(ip.src.view(), ip.dst.view(), kProtoTcp,
                                                     static_cast<std::uint32_t>(t.size()))
                                   : 0;
  if (verify && Finish(Sum(t, sum)) != 0) return Drop::kChecksum;
  out.srcPort = Load16(&t[0]);
  out.dstPort = Load16(&t[2]);
  out.seq = Load32(&t[4]);
  out.ack = Load32(&t[8]);
  out.flags = t[13] & 0x3f;
  out.window = Load16(&t[14]);
  out.mss = -1;
  out.wscale = -1;
  out.sackPermitted = false;
  out.sackCount = 0;
  out.data = t.subspan(off);
  // Options (RFC 9293 3.2): kind, length, value; a malformed option ends the walk, since
  // nothing after it can be trusted, but the segment itself stays usable.
  base::ByteView o = t.subspan(kTcpHeaderSize, off - kTcpHeaderSize);
  std::size_t i = 0;
  while (i < o.size()) {
    const std::uint8_t kind = o[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= o.size()) break;
    const std::size_t len = o[i + 1];
    if (len < 2 || i + len > o.size()) break;
    const std::uint8_t* v = o.data() + i + 2;  // one past the end for a bare kind and length
    switch (kind) {
      case 2:
        if (len == 4) out.mss = Load16(v);
        break;
      case 3:
        if (len == 3) out.wscale = v[0] > 14 ? 14 : v[0];  // RFC 7323 2.3
        break;
      case 4:
        if (len == 2) out.sackPermitted = true;
        break;
      case 5:
        if ((len - 2) % 8 == 0) {
          for (std::size_t b = 0; b < (len - 2) / 8 && out.sackCount < 4; b++) {
            out.sack[out.sackCount].left = Load32(v + 8 * b);
            out.sack[out.sackCount].right = Load32(v + 8 * b + 4);
            out.sackCount++;
          }
        }
        break;
      default:
        break;
    }
    i += len;
  }
  return Drop::kNone;
}

Drop ParseUdp(const IpPacket& ip, UdpDatagram& out, bool verify) {
  base::ByteView t = ip.transport;
  if (t.size() < kUdpHeaderSize) return Drop::kMalformed;
  const std::size_t len = Load16(&t[4]);
  if (len < kUdpHeaderSize || len > t.size()) return Drop::kMalformed;
  t = t.first(len);
  const std::uint16_t cks = Load16(&t[6]);
  if (verify && (cks != 0 || ip.v6)) {
    std::uint32_t sum = PseudoHeaderSum(ip.src.view(), ip.dst.view(), kProtoUdp,
                                        static_cast<std::uint32_t>(len));
    if (cks == 0 || Finish(Sum(t, sum)) != 0) return Drop::kChecksum;
  }
  out.srcPort = Load16(&t[0]);
  out.dstPort = Load16(&t[2]);
  out.data = t.subspan(kUdpHeaderSize);
  return Drop::kNone;
}

std::size_t WriteIpHeader(std::uint8_t* p, const IpAddr& src, const IpAddr& dst,
                          std::uint8_t protocol, std::size_t payloadLen) {
  if (!src.v6) {
    p[0] = 0x45;
    p[1] = 0;
    Store16(p + 2, static_cast<std::uint16_t>(kIpv4HeaderSize + payloadLen));
    Store16(p + 4, 0);
    Store16(p + 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = protocol;
    Store16(p + 10, 0);
    std::memcpy(p + 12, src.bytes.data(), 4);
    std::memcpy(p + 16, dst.bytes.data(), 4);
    Store16(p + 10, Finish(Sum({p, kIpv4HeaderSize})));
    return kIpv4HeaderSize;
  }
  Store32(p, 0x60000000u);
  Store16(p + 4, static_cast<std::uint16_t>(payloadLen));
  p[6] = protocol;
  p[7] = 64;
  std::memcpy(p + 8, src.bytes.data(), 16);
  std::memcpy(p + 24, dst.bytes.data(), 16);
  return kIpv6HeaderSize;
}

void WriteUdpHeader(std::uint8_t* u, const IpAddr& src, std::uint16_t srcPort, const IpAddr& dst,
                    std::uint16_t dstPort, base::ByteView payload) {
  const std::size_t ulen = kUdpHeaderSize + payload.size();
  Store16(u, srcPort);
  Store16(u + 2, dstPort);
  Store16(u + 4, static_cast<std::uint16_t>(ulen));
  Store16(u + 6, 0);
  std::uint32_t sum = PseudoHeaderSum(src.view(), dst.view(), kProtoUdp,
                                      static_cast<std::uint32_t>(ulen));
  sum = Sum({u, kUdpHeaderSize}, sum);  // 8 bytes: the payload's words stay aligned
  const std::uint16_t c = Finish(Sum(payload, sum));
  Store16(u + 6, c == 0 ? 0xffff : c);
}

std::size_t MaxUdpPayload(bool v6) {
  return v6 ? 65535 - kUdpHeaderSize : 65535 - kIpv4HeaderSize - kUdpHeaderSize;
}

UdpFragments PlanUdpFragments(bool v6, std::size_t payloadLen, std::size_t mtu) {
  UdpFragments f;
  f.udpLen = kUdpHeaderSize + payloadLen;
  const std::size_t room = mtu - IpHeaderSize(v6) - (v6 ? kFragmentHeaderSize : 0);
  f.step = room / 8 * 8;
  f.count = (f.udpLen + f.step - 1) / f.step;
  return f;
}

std::size_t WriteUdpFragment(std::uint8_t* p, const IpAddr& src, const IpAddr& dst,
                             const UdpFragments& plan, std::size_t i,
                             const std::uint8_t* udpHeader, base::ByteView payload,
                             std::uint32_t ident) {
  const std::size_t off = i * plan.step;
  const std::size_t len = std::min(plan.step, plan.udpLen - off);
  const bool more = i + 1 < plan.count;
  std::size_t h;
  if (!src.v6) {
    h = WriteIpHeader(p, src, dst, kProtoUdp, len);
    Store16(p + 4, static_cast<std::uint16_t>(ident));
    Store16(p + 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (off / 8)));
    Store16(p + 10, 0);
    Store16(p + 10, Finish(Sum({p, kIpv4HeaderSize})));
  } else {
    h = WriteIpHeader(p, src, dst, kProtoFragment6, kFragmentHeaderSize + len);
    std::uint8_t* fh = p + h;
    fh[0] = kProtoUdp;
    fh[1] = 0;
    Store16(fh + 2, static_cast<std::uint16_t>(off | (more ? 1 : 0)));  // offset is 8-aligned
    Store32(fh + 4, ident);
    h += kFragmentHeaderSize;
  }
  // The slice [off, off + len) of the UDP header followed by the payload.
  std::uint8_t* d = p + h;
  std::size_t at = off, left = len;
  if (at < kUdpHeaderSize) {
    const std::size_t n = std::min(left, kUdpHeaderSize - at);
    std::memcpy(d, udpHeader + at, n);
    d += n;
    at += n;
    left -= n;
  }
  if (left > 0) std::memcpy(d, payload.data() + (at - kUdpHeaderSize), left);
  return h + len;
}

namespace {

// The IP header length of a USO super-packet, or 0 when it is not one.
std::size_t superHeader(base::ByteView p, std::size_t gsoSize) {
  if (gsoSize == 0 || p.empty()) return 0;
  std::size_t h = 0;
  if ((p[0] >> 4) == 4) {
    if (p.size() < kIpv4HeaderSize) return 0;
    h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (h < kIpv4HeaderSize || p[9] != kProtoUdp) return 0;
  } else if ((p[0] >> 4) == 6) {
    h = kIpv6HeaderSize;
    if (p.size() < h || p[6] != kProtoUdp) return 0;
  } else {
    return 0;
  }
  if (p.size() < h + kUdpHeaderSize) return 0;
  return h;
}

}  // namespace

std::size_t UdpSegments(base::ByteView super, std::size_t gsoSize) {
  const std::size_t h = superHeader(super, gsoSize);
  if (h == 0) return 0;
  const std::size_t payload = super.size() - h - kUdpHeaderSize;
  return payload == 0 ? 1 : (payload + gsoSize - 1) / gsoSize;
}

std::size_t UdpSegment(base::ByteView super, std::size_t gsoSize, std::size_t i,
                       std::uint8_t* out) {
  const std::size_t h = superHeader(super, gsoSize);
  if (h == 0 || i >= UdpSegments(super, gsoSize)) return 0;
  const bool v6 = (super[0] >> 4) == 6;
  const std::size_t payload = super.size() - h - kUdpHeaderSize;
  const std::size_t off = i * gsoSize;
  const std::size_t n = std::min(gsoSize, payload - std::min(payload, off));
  const base::ByteView data = super.subspan(h + kUdpHeaderSize + off, n);
  std::memcpy(out, super.data(), h);
  const IpAddr src = v6 ? IpAddr::V6(&super[8]) : IpAddr::V4(&super[12]);
  const IpAddr dst = v6 ? IpAddr::V6(&super[24]) : IpAddr::V4(&super[16]);
  if (v6) {
    Store16(out + 4, static_cast<std::uint16_t>(kUdpHeaderSize + n));
  } else {
    Store16(out + 2, static_cast<std::uint16_t>(h + kUdpHeaderSize + n));
    Store16(out + 4, static_cast<std::uint16_t>(Load16(&super[4]) + i));
    Store16(out + 10, 0);
    Store16(out + 10, Finish(Sum({out, h})));
  }
  WriteUdpHeader(out + h, src, Load16(&super[h]), dst, Load16(&super[h + 2]), data);
  if (n > 0) std::memcpy(out + h + kUdpHeaderSize, data.data(), n);
  return h + kUdpHeaderSize + n;
}

}  // namespace mirvak::tun
