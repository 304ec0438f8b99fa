#include "tun/ping.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "tun/checksum.h"

namespace mirvak::tun {
namespace {

// An IPv4 echo request from 10.0.0.2 to 192.0.2.1 with identifier 0x1234 and sequence 7.
base::Bytes request(std::size_t dataLen, std::uint8_t type = 8, std::uint16_t frag = 0) {
  base::Bytes p(28 + dataLen);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = static_cast<std::uint8_t>(frag >> 8);
  p[7] = static_cast<std::uint8_t>(frag);
  p[8] = 64;
  p[9] = 1;
  const std::uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {192, 0, 2, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  p[20] = type;
  p[24] = 0x12;
  p[25] = 0x34;
  p[27] = 7;
  for (std::size_t i = 0; i < dataLen; i++) p[28 + i] = static_cast<std::uint8_t>(i);
  return p;
}

TEST(PingTest, ParseEchoTakesPlainEchoRequestsOnly) {
  const base::Bytes ok = request(56);
  auto r = parseEcho(ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->src, 0x0a000002u);
  EXPECT_EQ(r->dst, 0xc0000201u);
  EXPECT_EQ(r->id, 0x1234);
  // The frame payload: sequence 00 07, then the 56 data bytes (the frame 00 3A ...).
  ASSERT_EQ(r->payload.size(), 58u);
  EXPECT_EQ(r->payload[0], 0);
  EXPECT_EQ(r->payload[1], 7);
  EXPECT_TRUE(std::equal(r->payload.begin() + 2, r->payload.end(), ok.begin() + 28));

  struct Case {
    const char* name;
    base::Bytes packet;
  };
  std::vector<Case> refused = {
      {"echo reply", request(8, 0)},
      {"timestamp", request(8, 13)},
      {"more fragments", request(8, 8, 0x2000)},
      {"fragment offset", request(8, 8, 0x0001)},
      {"short", base::Bytes(ok.begin(), ok.begin() + 19)},
  };
  base::Bytes v6 = ok;
  v6[0] = 0x65;
  refused.push_back({"version 6", v6});
  base::Bytes tcp = ok;
  tcp[9] = 6;
  refused.push_back({"protocol 6", tcp});
  base::Bytes ihl = ok;
  ihl[0] = 0x44;
  refused.push_back({"header length 16", ihl});
  base::Bytes longer = ok;
  longer[3] = static_cast<std::uint8_t>(longer[3] + 1);
  refused.push_back({"total length beyond the packet", longer});
  base::Bytes tiny = request(0);
  tiny[3] = 27;  // 7 bytes of ICMP
  refused.push_back({"ICMP part of 7 bytes", tiny});
  for (const auto& c : refused) EXPECT_FALSE(parseEcho(c.packet).has_value()) << c.name;
}

TEST(PingTest, EchoReplyIsAWholeValidPacket) {
  base::Bytes data(56);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::uint8_t>(i * 3);
  const std::uint8_t from[4] = {192, 0, 2, 1}, to[4] = {10, 0, 0, 2};
  base::Bytes p = echoReply(0x1234, 7, data, from, to);
  ASSERT_EQ(p.size(), 84u);
  EXPECT_EQ(base::HexEncode(base::ByteView(p).first(10)), "45000054000000004001");
  EXPECT_EQ(base::HexEncode(base::ByteView(p).subspan(12, 8)), "c00002010a000002");
  EXPECT_EQ(Finish(Sum(base::ByteView(p).first(20))), 0) << "header checksum";
  EXPECT_EQ(p[20], 0);
  EXPECT_EQ(p[21], 0);
  EXPECT_EQ(base::HexEncode(base::ByteView(p).subspan(24, 4)), "12340007");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), p.begin() + 28));
  EXPECT_EQ(Finish(Sum(base::ByteView(p).subspan(20))), 0) << "ICMP checksum";
  // The reply to what parseEcho read is the request turned around.
  const base::Bytes req = request(56);
  auto r = parseEcho(req);
  ASSERT_TRUE(r.has_value());
  base::Bytes back = echoReply(r->id, 7, r->payload.subspan(2), from, to);
  EXPECT_TRUE(std::equal(back.begin() + 28, back.end(), req.begin() + 28));
}

}  // namespace
}  // namespace mirvak::tun
