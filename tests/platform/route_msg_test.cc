// darwin's routing messages as bytes. The layouts are those of darwin's <net/route.h>,
// <netinet/in.h> and <net/if_dl.h> on x86-64, written down here (no SDK is included):
//
//   struct rt_msghdr {            offset
//     u_short rtm_msglen;           0
//     u_char  rtm_version;          2   RTM_VERSION 5
//     u_char  rtm_type;             3   RTM_ADD 1, RTM_DELETE 2, RTM_GET 4
//     u_short rtm_index;            4
//     (2 bytes padding)             6
//     int     rtm_flags;            8   RTF_UP 0x1, RTF_GATEWAY 0x2, RTF_STATIC 0x800,
//                                       RTF_IFSCOPE 0x1000000
//     int     rtm_addrs;           12   RTA_DST 0x1, RTA_GATEWAY 0x2, RTA_NETMASK 0x4, ...
//     pid_t   rtm_pid;             16
//     int     rtm_seq;             20
//     int     rtm_errno;           24
//     int     rtm_use;             28
//     u_int32_t rtm_inits;         32
//     struct rt_metrics rtm_rmx;   36   14 x u_int32_t
//   };                             92
//   struct sockaddr_in  { u_char len 16; u_char family 2; u_short port; in_addr addr (4);
//                         char zero[8]; }
//   struct sockaddr_in6 { u_char len 28; u_char family 30; u_short port; u_int32_t flowinfo;
//                         in6_addr addr (16); u_int32_t scope_id; }
//   struct sockaddr_dl  { u_char len; u_char family 18; u_short index; u_char type;
//                         u_char nlen; u_char alen; u_char slen; char data[12]; }   20
// Socket addresses follow the header in the order of their rtm_addrs bits, each padded to a
// multiple of 4 bytes (a zero length takes 4).
#include "platform/route_msg.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <string>
#include <vector>

namespace mirvak::platform::darwin {
namespace {

using Bytes = std::vector<std::uint8_t>;

void le16(Bytes& b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
void le32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes header(std::uint8_t type, std::uint16_t index, std::uint32_t flags, std::uint32_t addrs,
             std::uint32_t pid, std::uint32_t seq) {
  Bytes b(92, 0);
  b[2] = 5;
  b[3] = type;
  le16(b, 4, index);
  le32(b, 8, flags);
  le32(b, 12, addrs);
  le32(b, 16, pid);
  le32(b, 20, seq);
  return b;
}

Bytes sin(const char* addr) {
  Bytes b(16, 0);
  b[0] = 16;
  b[1] = 2;
  EXPECT_EQ(::inet_pton(AF_INET, addr, b.data() + 4), 1) << addr;
  return b;
}

Bytes sin6(const char* addr) {
  Bytes b(28, 0);
  b[0] = 28;
  b[1] = 30;
  EXPECT_EQ(::inet_pton(AF_INET6, addr, b.data() + 8), 1) << addr;
  return b;
}

Bytes sdl(std::uint16_t index, const std::string& name) {
  Bytes b(std::max<std::size_t>(20, 8 + name.size()), 0);
  b[0] = static_cast<std::uint8_t>(b.size());
  b[1] = 18;
  le16(b, 2, index);
  b[5] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 8);
  while (b.size() % 4) b.push_back(0);
  return b;
}

Bytes message(Bytes head, std::initializer_list<Bytes> addrs) {
  for (const auto& a : addrs) {
    head.insert(head.end(), a.begin(), a.end());
    while (head.size() % 4) head.push_back(0);
  }
  le16(head, 0, static_cast<std::uint16_t>(head.size()));
  return head;
}

split::Prefix prefix(const char* cidr) {
  std::string s(cidr);
  auto slash = s.find('/');
  split::Prefix p;
  std::string a = s.substr(0, slash);
  p.v6 = a.find(':') != std::string::npos;
  EXPECT_EQ(::inet_pton(p.v6 ? AF_INET6 : AF_INET, a.c_str(), p.addr.data()), 1);
  p.bits = std::stoi(s.substr(slash + 1));
  return p;
}

struct BuildCase {
  const char* name;
  std::uint8_t type;
  const char* dst;
  const char* ifname;
  unsigned ifindex;
  const char* gateway;
  Bytes want;
};

// Test names show the case's name, not its bytes.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class BuildRouteMsgCases : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildRouteMsgCases, Bytes) {
  const BuildCase& c = GetParam();
  auto got = BuildRouteMsg(c.type, 7, 4242, prefix(c.dst), c.ifname, c.ifindex, c.gateway);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BuildRouteMsgCases,
    ::testing::Values(
        // Through a gateway: flags 0x803 and an IPv4 gateway address; 92 + 3 x 16 bytes.
        BuildCase{"v4_gateway", kRtmAdd, "2.57.3.0/24", "en0", 4, "192.168.1.1",
                  message(header(1, 0, 0x803, 7, 4242, 7),
                          {sin("2.57.3.0"), sin("192.168.1.1"), sin("255.255.255.0")})},
        BuildCase{"v4_delete", kRtmDelete, "2.144.0.0/14", "en0", 4, "192.168.1.1",
                  message(header(2, 0, 0x803, 7, 4242, 7),
                          {sin("2.144.0.0"), sin("192.168.1.1"), sin("255.252.0.0")})},
        // A point-to-point link without a gateway: flags 0x801 and a link-level address
        // naming the interface.
        BuildCase{"v4_interface", kRtmAdd, "5.22.0.0/17", "ppp0", 9, "",
                  message(header(1, 0, 0x801, 7, 4242, 7),
                          {sin("5.22.0.0"), sdl(9, "ppp0"), sin("255.255.128.0")})},
        BuildCase{"long_interface_name", kRtmAdd, "5.22.0.0/17", "bridge100000001", 300, "",
                  message(header(1, 0, 0x801, 7, 4242, 7),
                          {sin("5.22.0.0"), sdl(300, "bridge100000001"), sin("255.255.128.0")})},
        // IPv6 link-local gateway fe80::1%en0 with en0 at index 4: the zone becomes the
        // index in bytes 2 and 3 (fe 80 00 04).
        BuildCase{"v6_link_local", kRtmAdd, "2001:678:b0::/46", "en0", 4, "fe80::1%en0",
                  message(header(1, 0, 0x803, 7, 4242, 7),
                          {sin6("2001:678:b0::"), sin6("fe80:4::1"), sin6("ffff:ffff:fffc::")})},
        BuildCase{"v6_global", kRtmAdd, "2a01:5ec0::/29", "en1", 5, "2001:db8::1",
                  message(header(1, 0, 0x803, 7, 4242, 7),
                          {sin6("2a01:5ec0::"), sin6("2001:db8::1"), sin6("ffff:fff8::")})}),
    [](const ::testing::TestParamInfo<BuildCase>& i) { return std::string(i.param.name); });

TEST(BuildRouteMsg, GatewayBytesOfLinkLocal) {
  auto got = BuildRouteMsg(kRtmAdd, 1, 1, prefix("2001:678:b0::/46"), "en0", 4, "fe80::1%en0");
  ASSERT_TRUE(got);
  // The gateway's address: after the header (92) and the destination (28), at offset 8.
  const std::uint8_t* gw = got->data() + 92 + 28 + 8;
  EXPECT_EQ(gw[0], 0xfe);
  EXPECT_EQ(gw[1], 0x80);
  EXPECT_EQ(gw[2], 0x00);
  EXPECT_EQ(gw[3], 0x04);
}

TEST(BuildRouteMsg, BadGateways) {
  for (const char* gw : {"not-an-ip", "192.168.1.1%en0", "fe80::1%", "%en0", "1.2.3"}) {
    auto got = BuildRouteMsg(kRtmAdd, 1, 1, prefix("2.57.3.0/24"), "en0", 4, gw);
    ASSERT_FALSE(got) << gw;
    EXPECT_EQ(got.error().Message(), std::string("parse gateway \"") + gw + "\": not an IP address");
  }
}

// Dumps are built here from the layouts above, as the kernel writes them (rtm_type RTM_GET).
constexpr std::uint32_t kAddrs = 0x1 | 0x2 | 0x4 | 0x10 | 0x20;  // dst, gateway, netmask, ifp, ifa

Bytes route(std::uint16_t index, std::uint32_t flags, std::initializer_list<Bytes> addrs,
            std::uint32_t which = kAddrs) {
  return message(header(4, index, flags, which, 0, 0), addrs);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A netmask as darwin dumps it: cut after its last non-zero byte.
Bytes shortMask(std::initializer_list<std::uint8_t> bytes) {
  Bytes b(4 + bytes.size(), 0);
  b[0] = static_cast<std::uint8_t>(b.size());
  b[1] = 0xff;  // darwin leaves the family of such masks undefined
  std::size_t i = 4;
  for (std::uint8_t v : bytes) b[i++] = v;
  return b;
}
const Bytes kZeroLen = {0, 0, 0, 0};  // a zero-length socket address

std::optional<std::string> names(unsigned index) {
  switch (index) {
    case 4: return "en0";
    case 5: return "en1";
    case 12: return "utun3";
    default: return std::nullopt;
  }
}

struct DumpCase {
  const char* name;
  int af;
  Bytes dump;
  std::optional<DefRoute> want;
};

// Test names show the case's name, not its bytes.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class PickDefaultCases : public ::testing::TestWithParam<DumpCase> {};

TEST_P(PickDefaultCases, Picks) {
  const DumpCase& c = GetParam();
  EXPECT_EQ(PickDefault(c.dump, c.af, names), c.want);
}

const Bytes kIfp = sdl(4, "en0");
const Bytes kIfa = sin("192.168.1.20");

INSTANTIATE_TEST_SUITE_P(
    Dumps, PickDefaultCases,
    ::testing::Values(
        DumpCase{"first_usable_in_table_order", kAfInet,
                 cat({
                     // not up
                     route(4, 0x2 | 0x800, {sin("0.0.0.0"), sin("192.168.9.9"), kZeroLen, kIfp, kIfa}),
                     // interface-scoped (this daemon's own)
                     route(4, 0x1000003, {sin("0.0.0.0"), sin("192.168.8.8"), kZeroLen, kIfp, kIfa}),
                     // not a default destination
                     route(4, 0x3, {sin("10.0.0.0"), sin("192.168.7.7"), shortMask({255}), kIfp, kIfa}),
                     // a non-zero netmask
                     route(4, 0x3, {sin("0.0.0.0"), sin("192.168.6.6"), shortMask({128}), kIfp, kIfa}),
                     // an interface index without a name
                     route(99, 0x3, {sin("0.0.0.0"), sin("192.168.5.5"), kZeroLen, kIfp, kIfa}),
                     // through a utun device (a VPN's, or this tunnel's)
                     route(12, 0x3, {sin("0.0.0.0"), sin("10.111.0.1"), kZeroLen, kIfp, kIfa}),
                     // another version's message
                     [] {
                       Bytes m = route(5, 0x3, {sin("0.0.0.0"), sin("192.168.4.4"), kZeroLen, kIfp, kIfa});
                       m[2] = 4;
                       return m;
                     }(),
                     route(4, 0x803, {sin("0.0.0.0"), sin("192.168.1.1"), kZeroLen, kIfp, kIfa}),
                     route(5, 0x803, {sin("0.0.0.0"), sin("192.168.2.1"), kZeroLen, kIfp, kIfa}),
                 }),
                 DefRoute{kAfInet, "en0", "192.168.1.1"}},
        DumpCase{"netmask_absent_and_zero_bytes", kAfInet,
                 route(5, 0x3, {sin("0.0.0.0"), sin("192.168.2.1")}, 0x3),
                 DefRoute{kAfInet, "en1", "192.168.2.1"}},
        DumpCase{"netmask_all_zero_bytes", kAfInet,
                 route(5, 0x3, {sin("0.0.0.0"), sin("192.168.2.1"), shortMask({0, 0})}, 0x7),
                 DefRoute{kAfInet, "en1", "192.168.2.1"}},
        DumpCase{"link_level_gateway_is_empty", kAfInet,
                 route(4, 0x1, {sin("0.0.0.0"), sdl(4, "en0"), kZeroLen, kIfp, kIfa}),
                 DefRoute{kAfInet, "en0", ""}},
        DumpCase{"v6_link_local_gateway_with_embedded_scope", kAfInet6,
                 route(4, 0x803, {sin6("::"), sin6("fe80:4::1"), kZeroLen, kIfp, sin6("fe80:4::20")}),
                 DefRoute{kAfInet6, "en0", "fe80::1%en0"}},
        DumpCase{"v6_global_gateway", kAfInet6,
                 route(5, 0x3, {sin6("::"), sin6("2001:db8::1"), kZeroLen, kIfp, kIfa}),
                 DefRoute{kAfInet6, "en1", "2001:db8::1"}},
        DumpCase{"v6_non_default_skipped", kAfInet6,
                 route(5, 0x3, {sin6("2001:db8::"), sin6("fe80:5::1"), sin6("ffff::"), kIfp, kIfa}),
                 std::nullopt},
        DumpCase{"addresses_past_the_message_end", kAfInet,
                 cat({[] {
                        Bytes m = route(4, 0x3, {sin("0.0.0.0"), sin("192.168.1.1")}, kAddrs);
                        return m;  // claims five addresses, holds two
                      }(),
                      route(5, 0x3, {sin("0.0.0.0"), sin("192.168.2.1"), kZeroLen, kIfp, kIfa})}),
                 DefRoute{kAfInet, "en1", "192.168.2.1"}},
        DumpCase{"length_past_the_dump", kAfInet,
                 [] {
                   Bytes m = route(4, 0x3, {sin("0.0.0.0"), sin("192.168.1.1"), kZeroLen, kIfp, kIfa});
                   le16(m, 0, static_cast<std::uint16_t>(m.size() + 4));
                   return m;
                 }(),
                 std::nullopt},
        DumpCase{"zero_length_ends_the_dump", kAfInet,
                 cat({Bytes(8, 0),
                      route(4, 0x3, {sin("0.0.0.0"), sin("192.168.1.1"), kZeroLen, kIfp, kIfa})}),
                 std::nullopt},
        DumpCase{"header_too_short", kAfInet, Bytes{20, 0, 5, 4, 4, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
                 std::nullopt},
        DumpCase{"empty", kAfInet, Bytes{}, std::nullopt}),
    [](const ::testing::TestParamInfo<DumpCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mirvak::platform::darwin
