#include "server/destination.h"

#include <gtest/gtest.h>

namespace mirvak::server {
namespace {

TEST(DestinationTest, ParsesEveryKind) {
  struct Case {
    const char* text;
    DestKind kind;
    const char* host;
    std::uint16_t port;
    const char* name;
  };
  const Case cases[] = {
      {"example.com:443", DestKind::kTCP, "example.com", 443, ""},
      {"[2001:db8::1]:80", DestKind::kTCP, "2001:db8::1", 80, ""},
      {"udp:198.51.100.7:53", DestKind::kUDP, "198.51.100.7", 53, ""},
      {"udp:[::1]:5353", DestKind::kUDP, "::1", 5353, ""},
      {"icmp:192.0.2.1", DestKind::kICMP, "192.0.2.1", 0, ""},
      {"mirvak:account", DestKind::kRequest, "", 0, "account"},
      {"mirvak:logs", DestKind::kRequest, "", 0, "logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Destination> d = ParseDestination(c.text);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->kind, c.kind);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
    EXPECT_EQ(d->name, c.name);
  }
}

TEST(DestinationTest, RejectsMalformedTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "destination \"example.com\": address \"example.com\": missing port"},
      {"2001:db8::1:443",
       "destination \"2001:db8::1:443\": address \"2001:db8::1:443\": too many colons"},
      {"host:99999", "destination \"host:99999\": address \"host:99999\": bad port"},
      {"host:", "destination \"host:\": address \"host:\": bad port"},
      {":80", "destination \":80\": address \":80\": missing host"},
      {"host:0", "destination \"host:0\": port 0"},
      {"icmp:2001:db8::1", "destination \"icmp:2001:db8::1\": not an IPv4 address"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    base::Result<Destination> d = ParseDestination(text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), want);
  }
}

TEST(DestinationTest, RewritesMapOnlyTheNamedHostAndPort) {
  Rewrites rw;
  ASSERT_FALSE(AddRewrite(rw, "203.0.113.5:80=127.0.0.1:8080"));
  ASSERT_FALSE(AddRewrite(rw, "[2001:db8::5]:53=[::1]:5353"));
  EXPECT_EQ(AddRewrite(rw, "nonsense").Message(), "rewrite \"nonsense\": want FROM=TO");
  EXPECT_TRUE(AddRewrite(rw, "a:1=b"));

  Destination d = *ParseDestination("203.0.113.5:80");
  ApplyRewrite(rw, d);
  EXPECT_EQ(JoinHostPort(d.host, d.port), "127.0.0.1:8080");
  Destination u = *ParseDestination("udp:[2001:db8::5]:53");
  ApplyRewrite(rw, u);
  EXPECT_EQ(u.kind, DestKind::kUDP);
  EXPECT_EQ(JoinHostPort(u.host, u.port), "[::1]:5353");
  Destination other = *ParseDestination("203.0.113.5:81");
  ApplyRewrite(rw, other);
  EXPECT_EQ(JoinHostPort(other.host, other.port), "203.0.113.5:81");
}

TEST(DestinationTest, InternalAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"0.0.0.0", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.1.1", true},
      {"192.169.1.1", false},
      {"169.254.1.1", true},
      {"224.0.0.1", true},
      {"239.1.1.1", true},
      {"198.51.100.7", false},
      {"100.64.0.1", true},  // shared address space (carrier-grade NAT)
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      {"::ffff:100.64.1.1", true},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fd00::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},  // deprecated site-local fec0::/10
      {"feff::1", true},
      {"ff02::1", true},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:198.51.100.7", false},
      // Every form that carries an IPv4 address is judged by it.
      {"::127.0.0.1", true},  // IPv4-compatible
      {"::10.1.2.3", true},
      {"::2", true},  // 0.0.0.2
      {"::198.51.100.7", false},
      {"::ffff:0:127.0.0.1", true},  // IPv4-translated
      {"::ffff:0:192.168.0.1", true},
      {"::ffff:0:198.51.100.7", false},
      {"64:ff9b::7f00:1", true},  // NAT64
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::169.254.169.254", true},
      {"64:ff9b::198.51.100.7", false},
      {"64:ff9b:1::7f00:1", true},  // local-use NAT64, /96 form
      {"64:ff9b:1::198.51.100.7", false},
      {"64:ff9b:1:ab00::1", true},  // local-use NAT64, another layout: cannot be judged
      {"64:ff9b:2::7f00:1", false},  // outside both translation prefixes
      {"2002:7f00:1::1", true},  // 6to4
      {"2002:a00:1::1", true},
      {"2002:c633:6407::1", false},
      {"2001:0:7f00:1::1", true},  // Teredo: the server's address
      {"2001:0:c633:6407::80ff:fffe", true},  // Teredo: the client's (inverted) 127.0.0.1
      {"2001:0:c633:6407:0:f227:39cc:9bf8", false},  // Teredo: 198.51.100.7 both
      {"2001:1::1", false},  // outside Teredo
      // Addresses with a zone index, as the resolver and the address parser print them.
      {"::1%1", true},
      {"fe80::1%lo", true},
      {"::ffff:127.0.0.1%2", true},
      {"2001:db8::1%1", false},
      {"example.com", false},
  };
  for (const auto& [addr, want] : cases) {
    EXPECT_EQ(IsInternalAddress(addr), want) << addr;
  }
}

}  // namespace
}  // namespace mirvak::server
