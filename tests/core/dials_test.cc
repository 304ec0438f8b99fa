// The dial list: which pairs of endpoint and transport become dialers, in which order,
// with which addresses and labels, and the exact failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "config_peer.h"
#include "core/config.h"
#include "transport/dialers.h"

namespace mirvak::core {
namespace {

using testing_util::URIOf;

const std::string kServerPub = "yG9c-YxcRyAaVko5UY4qv2LCH9H1XwLo8LEpT6lXdWU";
const std::string kClientKey = "rvECZ59dJa-srdh9GQhZU-HJrWT9rls-IblUgY5KOK8";

// A dialer as the test compares it: its label, its kind and the address it dials.
struct Entry {
  std::string label;
  std::string kind;
  std::string addr;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) { *os << e.label << "/" << e.kind << "/" << e.addr; }

std::vector<Entry> entries(const std::vector<session::Dial>& list) {
  std::vector<Entry> out;
  for (const auto& d : list) {
    const transport::Dialer* p = d.Dialer.get();
    if (auto* u = dynamic_cast<const transport::UDP*>(p)) {
      out.push_back({d.Label, "udp", u->Addr});
    } else if (auto* t = dynamic_cast<const transport::TCP*>(p)) {
      out.push_back({d.Label, "tcp", t->Addr});
    } else if (auto* r = dynamic_cast<const transport::Reality*>(p)) {
      out.push_back({d.Label, "reality", r->Addr});
    } else {
      out.push_back({d.Label, p ? "unknown" : "null", ""});
    }
  }
  return out;
}

endpoint ep(std::string addr, std::vector<std::string> transports = {}, std::int64_t udpPort = 0) {
  endpoint e;
  e.addr = std::move(addr);
  e.transports = std::move(transports);
  e.udpPort = udpPort;
  return e;
}

endpoint realityEp(std::string addr, std::size_t keyLen, std::string sni) {
  endpoint e = ep(std::move(addr));
  e.realityPub.assign(keyLen, 0x42);
  e.sni = std::move(sni);
  e.shortID = {0x01, 0x23, 0, 0, 0, 0, 0, 0};
  return e;
}

struct DialCase {
  const char* name;
  std::vector<endpoint> eps;
  std::string transports;
  std::vector<Entry> want;
  std::string wantErr;  // when set, the build must fail with exactly this text
};

TEST(Dials, PairsAndFailures) {
  const std::string v4 = "203.0.113.5:443";
  const std::string v6 = "[2001:db8::1]:443";
  const DialCase cases[] = {
      {"one endpoint, udp", {ep(v4)}, "udp", {{"udp", "udp", v4}}, ""},
      {"udp port replaces the port for udp only",
       {ep(v4, {}, 8443)},
       "udp,tcp",
       {{"udp", "udp", "203.0.113.5:8443"}, {"tcp", "tcp", v4}},
       ""},
      {"IPv6 endpoint gets the 6 suffix and keeps its brackets",
       {ep(v6, {}, 8443)},
       "tcp,udp",
       {{"tcp6", "tcp", v6}, {"udp6", "udp", "[2001:db8::1]:8443"}},
       ""},
      {"IPv6 with a zone", {ep("[fe80::1%en0]:443")}, "udp", {{"udp6", "udp", "[fe80::1%en0]:443"}}, ""},
      {"address without a port is dialled unchanged",
       {ep("203.0.113.5", {}, 8443)},
       "udp",
       {{"udp", "udp", "203.0.113.5"}},
       ""},
      {"unbracketed IPv6 does not split: no suffix, port kept",
       {ep("2001:db8::1:443", {}, 8443)},
       "udp",
       {{"udp", "udp", "2001:db8::1:443"}},
       ""},
      {"host name", {ep("vpn.example.org:443")}, "tcp", {{"tcp", "tcp", "vpn.example.org:443"}}, ""},
      {"blanks around names and commas",
       {ep(v4)},
       " tcp ,\tudp ",
       {{"tcp", "tcp", v4}, {"udp", "udp", v4}},
       ""},
      {"duplicate names are kept",
       {ep(v4)},
       "udp,udp",
       {{"udp", "udp", v4}, {"udp", "udp", v4}},
       ""},
      {"trailing comma without transport lists", {ep(v4)}, "udp,", {}, "config: unknown transport \"\""},
      {"trailing comma when every endpoint has a list",
       {ep(v4, {"udp"}), ep("198.51.100.7:443", {"udp", "tcp"})},
       "udp,",
       {{"udp", "udp", v4}, {"udp", "udp", "198.51.100.7:443"}},
       ""},
      {"endpoint lists filter pairs",
       {ep(v4, {"udp", "tcp"}), ep(v6, {"tcp"})},
       "udp,tcp",
       {{"udp", "udp", v4}, {"tcp", "tcp", v4}, {"tcp6", "tcp", v6}},
       ""},
      {"no endpoint offers the transport",
       {ep(v4, {"udp"}), ep("198.51.100.7:443", {"tcp"})},
       "reality",
       {},
       "config: no endpoint offers reality"},
      {"the text is reported untrimmed",
       {ep(v4, {"udp"})},
       " tcp ",
       {},
       "config: no endpoint offers  tcp "},
      {"names compare case-sensitively in lists",
       {ep(v4, {"udp"})},
       "UDP",
       {},
       "config: no endpoint offers UDP"},
      {"unknown name", {ep(v4)}, "udp,QUIC", {}, "config: unknown transport \"QUIC\""},
      {"unknown name quoted with escapes", {ep(v4)}, "a\x01\"b", {}, "config: unknown transport \"a\\x01\\\"b\""},
      {"upper-case name is unknown", {ep(v4)}, "UDP", {}, "config: unknown transport \"UDP\""},
      {"two endpoints, two names: endpoint first",
       {ep(v4), ep("198.51.100.7:443")},
       "udp,tcp",
       {{"udp", "udp", v4},
        {"tcp", "tcp", v4},
        {"udp", "udp", "198.51.100.7:443"},
        {"tcp", "tcp", "198.51.100.7:443"}},
       ""},
      {"three endpoints, two names: too many",
       {ep(v4), ep("198.51.100.7:443"), ep("192.0.2.1:443")},
       "udp,tcp",
       {},
       "config: 6 transport and address pairs, at most 4"},
      {"a bad name after the limit is still reported first",
       {ep(v4), ep("198.51.100.7:443"), ep("192.0.2.1:443")},
       "udp,tcp,bogus",
       {},
       "config: unknown transport \"bogus\""},
      {"reality with a 31-byte key and no site name: key first",
       {realityEp(v4, 31, "")},
       "reality",
       {},
       "config: reality needs the server's Reality key"},
      {"reality without a key", {realityEp(v4, 0, "www.example.com")}, "reality", {},
       "config: reality needs the server's Reality key"},
      {"reality without a site name", {realityEp(v4, 32, "")}, "reality", {},
       "config: reality needs a site name"},
      {"reality over IPv6",
       {realityEp(v6, 32, "www.example.com")},
       "reality",
       {{"reality6", "reality", v6}},
       ""},
      {"reality is checked only where offered",
       {realityEp(v4, 0, ""), ep(v6, {"reality"})},
       "udp",
       {{"udp", "udp", v4}},
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    ConfigPeer::SetEndpoints(c, tc.eps);
    auto list = c.dials(tc.transports);
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().Message(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(list.ok()) << list.error().Message();
    EXPECT_EQ(entries(*list), tc.want);
  }
}

TEST(Dials, PlainDialerFields) {
  Config c;
  ConfigPeer::SetEndpoints(c, {ep("203.0.113.5:443", {}, 8443)});
  auto list = c.dials("udp,tcp");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  auto* u = dynamic_cast<const transport::UDP*>((*list)[0].Dialer.get());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Addr, "203.0.113.5:8443");
  EXPECT_EQ(u->Local, "");
  EXPECT_EQ(u->Race, 0);
  auto* t = dynamic_cast<const transport::TCP*>((*list)[1].Dialer.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Addr, "203.0.113.5:443");
  EXPECT_EQ(t->Local, "");
}

TEST(Dials, RealityDialerAndDecoy) {
  Config c;
  endpoint r = realityEp("[2001:db8::1]:443", 32, "www.example.com");
  ConfigPeer::SetEndpoints(c, {r});
  struct FakeCase {
    const char* name;
    std::string fakeSNI;
    std::int64_t fakeTTL;
    bool wantFake;
  };
  const FakeCase fakes[] = {
      {"no decoy", "", 0, false},
      {"TTL alone is ignored", "", 9, false},
      {"decoy with TTL", "decoy.example", 9, true},
      {"decoy without TTL", "decoy.example", 0, true},
  };
  for (const auto& f : fakes) {
    SCOPED_TRACE(f.name);
    c.FakeSNI = f.fakeSNI;
    c.FakeTTL = f.fakeTTL;
    auto list = c.dials("reality");
    ASSERT_TRUE(list.ok()) << list.error().Message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Label, "reality6");
    auto* d = dynamic_cast<const transport::Reality*>((*list)[0].Dialer.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Addr, "[2001:db8::1]:443");
    EXPECT_EQ(d->ServerName, "www.example.com");
    EXPECT_EQ(d->PublicKey, r.realityPub);
    EXPECT_EQ(d->ShortID, r.shortID);
    EXPECT_EQ(d->Local, "");
    ASSERT_EQ(d->Fake.has_value(), f.wantFake);
    if (f.wantFake) {
      EXPECT_EQ(d->Fake->SNI, f.fakeSNI);
      EXPECT_EQ(d->Fake->TTL, f.fakeTTL);
    }
  }
}

// A config without an endpoint list derives one from its own single-server fields, and
// the list build leaves the config as it was.
TEST(Dials, DerivesEndpointsFromServerFields) {
  Config c;
  c.V = 1;
  c.Server = "203.0.113.5:443, [2001:db8::1]:443";
  c.UDPPort = 9000;
  c.Transports = "udp";
  auto list = c.dials("udp,tcp");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(entries(*list), (std::vector<Entry>{{"udp", "udp", "203.0.113.5:9000"},
                                               {"tcp", "tcp", "203.0.113.5:443"},
                                               {"udp6", "udp", "[2001:db8::1]:9000"},
                                               {"tcp6", "tcp", "[2001:db8::1]:443"}}));
  EXPECT_TRUE(ConfigPeer::Endpoints(c).empty());

  // An error of the derivation comes back unchanged.
  c.Transports = "udp,reality";
  c.RealityPub = "";
  auto bad = c.dials("udp");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "config: reality key: key must be 32 bytes, got 0");

  // Empty pieces of the server list are endpoints too (with an empty address).
  c.Transports = "udp";
  c.Server = "203.0.113.5:443,";
  auto withEmpty = c.dials("udp");
  ASSERT_TRUE(withEmpty.ok()) << withEmpty.error().Message();
  EXPECT_EQ(entries(*withEmpty),
            (std::vector<Entry>{{"udp", "udp", "203.0.113.5:9000"}, {"udp", "udp", ""}}));
}

// The parsers refuse a config whose own transports cannot make a list, with the list's
// message.
TEST(Dials, CheckedByParseConfig) {
  struct Case {
    const char* name;
    std::string json;
    std::string wantErr;
  };
  const std::string base = R"("v":1,"sp":")" + kServerPub + R"(","k":")" + kClientKey + R"(")";
  const Case cases[] = {
      {"unknown transport", "{" + base + R"(,"s":"203.0.113.5:443","t":"udp,quic"})",
       "config: unknown transport \"quic\""},
      {"too many pairs",
       "{" + base + R"(,"s":"203.0.113.5:443,198.51.100.7:443,192.0.2.1:443","t":"udp,tcp"})",
       "config: 6 transport and address pairs, at most 4"},
      {"reality without a site name",
       "{" + base + R"(,"s":"203.0.113.5:443","t":"reality","rp":")" + kServerPub + R"("})",
       "config: reality needs a site name"},
      {"trailing comma", "{" + base + R"(,"s":"203.0.113.5:443","t":"udp,"})",
       "config: unknown transport \"\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ParseConfig(URIOf(tc.json));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), tc.wantErr);
  }
}

}  // namespace
}  // namespace mirvak::core
