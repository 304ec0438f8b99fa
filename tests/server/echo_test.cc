#include "server/echo.h"

#include <gtest/gtest.h>

#include "base/codec.h"

namespace mirvak::server {
namespace {

TEST(EchoTest, ChecksumOfKnownHeader) {
  // A classic IPv4 header whose checksum field (b861) makes the sum come out zero.
  base::Bytes hdr = *base::HexDecode("450000730000400040110000c0a80001c0a800c7");
  EXPECT_EQ(InternetChecksum(hdr), 0xb861);
  hdr[10] = 0xb8;
  hdr[11] = 0x61;
  EXPECT_EQ(InternetChecksum(hdr), 0);
  // Odd length pads with a zero byte.
  EXPECT_EQ(InternetChecksum(*base::HexDecode("01")), 0xfeff);
}

TEST(EchoTest, RequestLayout) {
  base::Bytes m = EchoRequest(0x1234, 0x0102, base::AsBytes("hi"));
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(base::HexEncode(base::ByteView(m).first(2)), "0800");
  EXPECT_EQ(base::HexEncode(base::ByteView(m).subspan(4)), "123401026869");
  EXPECT_EQ(InternetChecksum(m), 0);
}

TEST(EchoTest, ReplyPayloadFromDatagramAndRawSockets) {
  // An echo reply: type 0, code 0, checksum, id, seq 0x0007, data "abc".
  base::Bytes icmp = EchoRequest(0x55, 7, base::AsBytes("abc"));
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  std::uint16_t c = InternetChecksum(icmp);
  icmp[2] = static_cast<std::uint8_t>(c >> 8);
  icmp[3] = static_cast<std::uint8_t>(c);
  auto p = ReplyPayload(icmp, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(base::HexEncode(*p), "0007616263");

  base::Bytes withIP = *base::HexDecode("4500001f00000000400100007f0000017f000001");
  withIP.insert(withIP.end(), icmp.begin(), icmp.end());
  auto q = ReplyPayload(withIP, true);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, *p);

  base::Bytes corrupt = withIP;
  corrupt.back() ^= 1;
  EXPECT_FALSE(ReplyPayload(corrupt, true));
  base::Bytes request = EchoRequest(1, 1, {});
  EXPECT_FALSE(ReplyPayload(request, false));
  EXPECT_FALSE(ReplyPayload(base::ByteView(icmp).first(7), false));
  EXPECT_FALSE(ReplyPayload(base::ByteView(withIP).first(19), true));
}

}  // namespace
}  // namespace mirvak::server
