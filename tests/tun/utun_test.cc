// The per-packet headers of the platform TUN devices, as bytes: darwin's 4-byte address
// family in front of each utun packet, and the virtio-net header of linux offloads.

#include <gtest/gtest.h>

#include <vector>

#include "platform/tun_device.h"

namespace mirvak::platform {
namespace {

TEST(UtunFamilyTest, HeaderByVersionNibble) {
  struct Case {
    std::uint8_t first;
    bool ok;
    std::vector<std::uint8_t> header;
  };
  const Case cases[] = {
      {0x45, true, {0, 0, 0, 2}},     // IPv4: AF_INET
      {0x60, true, {0, 0, 0, 30}},    // IPv6: darwin's AF_INET6
      {0x50, false, {9, 9, 9, 9}},    // neither: nothing written
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buf = {9, 9, 9, 9, c.first, 1, 2, 3};
    EXPECT_EQ(PutUtunFamily(buf.data() + 4, 4), c.ok);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4), c.header);
  }
  std::uint8_t one = 0x45;
  EXPECT_FALSE(PutUtunFamily(&one, 0));
}

TEST(UtunFamilyTest, StripChecksTheFamily) {
  const std::vector<std::uint8_t> v4 = {0, 0, 0, 2, 0x45, 0};
  const std::vector<std::uint8_t> v6 = {0, 0, 0, 30, 0x60, 0};
  const std::vector<std::uint8_t> other = {0, 0, 0, 7, 0x45, 0};
  const std::vector<std::uint8_t> bare = {0, 0, 0, 2};
  EXPECT_EQ(StripUtunFamily(v4).size(), 2u);
  EXPECT_EQ(StripUtunFamily(v4)[0], 0x45);
  EXPECT_EQ(StripUtunFamily(v6).size(), 2u);
  EXPECT_TRUE(StripUtunFamily(other).empty());
  EXPECT_TRUE(StripUtunFamily(bare).empty());
}

TEST(VnetHeaderTest, LittleEndianLayout) {
  VnetHeader h;
  h.flags = VnetHeader::kNeedsCsum;
  h.gsoType = VnetHeader::kGsoTcpV4;
  h.hdrLen = 52;
  h.gsoSize = 1448;
  h.csumStart = 20;
  h.csumOffset = 16;
  std::uint8_t b[VnetHeader::kSize];
  h.Put(b);
  const std::vector<std::uint8_t> want = {1, 1, 52, 0, 0xa8, 0x05, 20, 0, 16, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + sizeof b), want);
  VnetHeader back = VnetHeader::Get(b);
  EXPECT_EQ(back.gsoSize, 1448);
  EXPECT_EQ(back.hdrLen, 52);
  EXPECT_EQ(back.csumOffset, 16);
  EXPECT_EQ(back.gsoType, VnetHeader::kGsoTcpV4);
}

}  // namespace
}  // namespace mirvak::platform
