// Configs with tokens minted here with the test operator key: shapes of token that the
// fixed vectors do not cover (expired by the clock, other serials, unusual endpoints).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/codec.h"
#include "config_peer.h"
#include "core/config.h"
#include "token/issue.h"
#include "token/token.h"

namespace mirvak::core {
namespace {

using testing_util::Unix;

// tests/fixtures/keys.json and the independent vectors' client.
const std::string kOperatorSeedHex = "83af11889a0e9f2794029da1dffa645b67b8c1404941a8c28420aa895918cbb2";
const std::string kOperatorPub = "MHarCArum6y2CE_JUSBhLMu8DnDGIhjrbKsVi1VM22s";
const std::string kClientKey = "rvECZ59dJa-srdh9GQhZU-HJrWT9rls-IblUgY5KOK8";

WallTime wallNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

token::Token sampleToken(std::uint64_t serial, WallTime expiry) {
  token::Token t;
  t.Serial = serial;
  t.Expiry = expiry;
  t.ServerPub.fill(0x11);
  token::Endpoint e;
  e.Addr = "192.0.2.10:443";
  e.Transports = "udp";
  t.Endpoints.push_back(e);
  return t;
}

std::string mint(const token::Token& t) {
  auto seed = base::HexDecode(kOperatorSeedHex);
  auto client = base::Base64URLDecode(kClientKey);
  auto clientPub = token::X25519PublicKey(*client);
  auto sealed = token::IssueToken(t, *clientPub, *seed);
  EXPECT_TRUE(sealed.ok()) << sealed.error().Message();
  return sealed ? base::Base64URLEncode(*sealed) : std::string();
}

Config configWith(const std::string& tok) {
  Config c;
  c.V = 2;
  c.Name = "Minted";
  c.Key = kClientKey;
  c.Operator = kOperatorPub;
  c.Token = tok;
  return c;
}

TEST(Minted, ImportUsesTheClock) {
  const std::string fresh = mint(sampleToken(5, wallNow() + std::chrono::hours(24)));
  const std::string expired = mint(sampleToken(6, wallNow() - std::chrono::seconds(5)));

  auto c = ParseConfig(configWith(fresh).URI());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // A saved config whose token has run out still parses ...
  auto old = ParseConfig(configWith(expired).URI());
  ASSERT_TRUE(old.ok()) << old.error().Message();
  EXPECT_EQ(old->Serial(), 6u);
  // ... but the token is not taken in.
  auto imported = c->ImportToken(expired);
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().Message(), "token: expired");
  auto ok = c->ImportToken(fresh);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
}

TEST(Minted, SerialOrder) {
  const WallTime later = wallNow() + std::chrono::hours(24);
  auto at7 = ParseConfig(configWith(mint(sampleToken(7, later))).URI());
  ASSERT_TRUE(at7.ok()) << at7.error().Message();
  struct Case {
    std::uint64_t serial;
    std::string wantErr;
  };
  const Case cases[] = {
      {4, "token: serial 4 is older than the current 7"},
      {6, "token: serial 6 is older than the current 7"},
      {7, ""},
      {8, ""},
      {UINT64_MAX, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.serial);
    auto r = at7->ImportToken(mint(sampleToken(tc.serial, later)));
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Serial(), tc.serial);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), tc.wantErr);
    }
  }
  // Serials compare unsigned: a config at the largest serial takes only that one.
  Config top = *at7;
  ConfigPeer::SetSerial(top, UINT64_MAX);
  auto down = top.ImportToken(mint(sampleToken(1, later)));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message(), "token: serial 1 is older than the current 18446744073709551615");
}

// How the endpoints of a token become the config's servers and transports.
TEST(Minted, EndpointsFill) {
  struct Ep {
    std::string addr, transports;
    std::uint32_t udpPort;
    std::vector<std::string> snis;
    base::Bytes shortID;
    bool reality;
  };
  struct Case {
    const char* name;
    std::vector<Ep> eps;
    std::string wantServer, wantTransports;
    std::vector<std::string> wantLabels;
    std::string wantErr;  // of the dial-list check
  };
  const Case cases[] = {
      {"names trimmed, empty ones dropped, union in first-seen order",
       {{"192.0.2.1:1", " tcp , ,udp,", 0, {}, {}, false}, {"192.0.2.2:2", "udp,tcp", 0, {}, {}, false}},
       "192.0.2.1:1,192.0.2.2:2", "tcp,udp", {"tcp", "udp", "tcp", "udp"}, ""},
      {"no transport names anywhere: udp, and every endpoint offers it",
       {{"192.0.2.1:1", "", 0, {}, {}, false}, {"[2001:db8::5]:7", " , ", 0, {}, {}, false}},
       "192.0.2.1:1,[2001:db8::5]:7", "udp", {"udp", "udp6"}, ""},
      {"reality endpoint with a short ID shorter than 8 bytes",
       {{"192.0.2.1:443", "reality", 0, {"a.example", "b.example"}, {0xAB}, true}},
       "192.0.2.1:443", "reality", {"reality"}, ""},
      {"reality without a site name is refused at import",
       {{"192.0.2.1:443", "reality", 0, {}, {}, true}},
       "", "", {}, "config: reality needs a site name"},
      {"reality without a key is refused at import",
       {{"192.0.2.1:443", "reality", 0, {"a.example"}, {}, false}},
       "", "", {}, "config: reality needs the server's Reality key"},
      {"an endpoint offering an unknown name",
       {{"192.0.2.1:443", "udp,quic", 0, {}, {}, false}},
       "", "", {}, "config: unknown transport \"quic\""},
      {"more than four pairs",
       {{"192.0.2.1:1", "udp,tcp", 0, {}, {}, false},
        {"192.0.2.2:1", "udp,tcp", 0, {}, {}, false},
        {"192.0.2.3:1", "udp", 0, {}, {}, false}},
       "", "", {}, "config: 5 transport and address pairs, at most 4"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    token::Token t = sampleToken(3, wallNow() + std::chrono::hours(1));
    t.LogPub.reset();
    t.Endpoints.clear();
    for (const auto& e : tc.eps) {
      token::Endpoint te;
      te.Addr = e.addr;
      te.Transports = e.transports;
      te.UDPPort = e.udpPort;
      te.SNIs = e.snis;
      te.ShortID = e.shortID;
      if (e.reality) te.RealityPub = token::Key32{};
      t.Endpoints.push_back(te);
    }
    const std::string tok = mint(t);
    auto parsed = ParseConfig(configWith(tok).URI());
    auto imported = ParseConfig(R"(mirvak://)" + base::Base64URLEncode(base::AsBytes(
                                    R"({"v":1,"n":"x","s":"h:1","sp":"p","k":")" + kClientKey +
                                    R"(","op":")" + kOperatorPub + R"("})")));
    ASSERT_TRUE(imported.ok()) << imported.error().Message();
    auto viaImport = imported->ImportToken(tok);
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().Message(), tc.wantErr);
      ASSERT_FALSE(viaImport.ok());
      EXPECT_EQ(viaImport.error().Message(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    ASSERT_TRUE(viaImport.ok()) << viaImport.error().Message();
    for (const Config* c : {&*parsed, &*viaImport}) {
      EXPECT_EQ(c->Server, tc.wantServer);
      EXPECT_EQ(c->Transports, tc.wantTransports);
      EXPECT_EQ(c->LogPub, "");
      EXPECT_EQ(c->Serial(), 3u);
      auto list = c->dials(c->Transports);
      ASSERT_TRUE(list.ok()) << list.error().Message();
      std::vector<std::string> got;
      for (const auto& d : *list) got.push_back(d.Label);
      EXPECT_EQ(got, tc.wantLabels);
    }
    const auto& eps = ConfigPeer::Endpoints(*parsed);
    ASSERT_EQ(eps.size(), tc.eps.size());
    for (std::size_t i = 0; i < eps.size(); i++) {
      EXPECT_EQ(eps[i].sni, tc.eps[i].snis.empty() ? "" : tc.eps[i].snis[0]);
      std::array<std::uint8_t, 8> want{};
      std::copy(tc.eps[i].shortID.begin(), tc.eps[i].shortID.end(), want.begin());
      EXPECT_EQ(eps[i].shortID, want);
      EXPECT_EQ(eps[i].realityPub.size(), tc.eps[i].reality ? 32u : 0u);
    }
  }
}

}  // namespace
}  // namespace mirvak::core
