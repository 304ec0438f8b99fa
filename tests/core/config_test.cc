// Client config: the URI form, version-1 parsing and its exact failures, writing URIs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "config_peer.h"
#include "core/config.h"

namespace mirvak::core {
namespace {

using testing_util::JSONOf;
using testing_util::URIOf;

const std::string kServerPub = "yG9c-YxcRyAaVko5UY4qv2LCH9H1XwLo8LEpT6lXdWU";
const std::string kRealityPub = "-ocUz2wreLTWAzlolPH5Jc6uB37_v4jsKkac6mTq-2w";
const std::string kClientKey = "rvECZ59dJa-srdh9GQhZU-HJrWT9rls-IblUgY5KOK8";
// Unpadded base64url of 31 bytes: decodes, but to the wrong length.
const std::string kShortKey = base::Base64URLEncode(base::Bytes(31, 7));

std::string v1JSON(const std::string& extra = "") {
  return R"({"v":1,"n":"Lab","s":"203.0.113.5:443,198.51.100.7:443","sp":")" + kServerPub +
         R"(","k":")" + kClientKey + R"(")" + extra + "}";
}

std::vector<std::string> addrs(const Config& c) {
  std::vector<std::string> out;
  for (const auto& e : ConfigPeer::Endpoints(c)) out.push_back(e.addr);
  return out;
}

// Every spelling of the same URI parses to the same config.
TEST(ParseConfig, URISpellings) {
  const std::string uri = URIOf(v1JSON());
  std::string threeLines = uri;
  threeLines.insert(30, "\r\n");
  threeLines.insert(15, "\n  ");
  const std::vector<std::pair<const char*, std::string>> spellings = {
      {"plain", uri},
      {"fragment", uri + "#My%20server"},
      {"padding", uri + "=="},
      {"padding and fragment", uri + "==#x=y#z"},
      {"three lines", threeLines},
      {"surrounding blanks and tabs", " \t" + uri + "\n"},
      {"Unicode white space", "\xC2\xA0" + uri.substr(0, 20) + "\xE2\x80\xA8" + uri.substr(20) + "\xE3\x80\x80"},
  };
  for (const auto& [name, text] : spellings) {
    SCOPED_TRACE(name);
    auto c = ParseConfig(text);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->V, 1);
    EXPECT_EQ(c->Name, "Lab");
    EXPECT_EQ(c->Server, "203.0.113.5:443,198.51.100.7:443");
    EXPECT_EQ(c->ServerPub, kServerPub);
    EXPECT_EQ(c->Key, kClientKey);
    EXPECT_EQ(c->Transports, "udp");  // empty t becomes udp
    EXPECT_EQ(addrs(*c), (std::vector<std::string>{"203.0.113.5:443", "198.51.100.7:443"}));
    EXPECT_EQ(c->Serial(), 0u);
    EXPECT_EQ(c->Expiry(), WallTime{});
    EXPECT_FALSE(c->NeedsRegister());
  }
}

TEST(ParseConfig, VersionOneFields) {
  // Member names match without regard to case; unknown members are ignored; null leaves
  // a field at its zero value.
  auto c = ParseConfig(URIOf(R"({"V":1,"N":"x","S":" 203.0.113.5:443 ,[2001:db8::1]:443","SP":")" +
                             kServerPub + R"(","K":")" + kClientKey +
                             R"(","T":"tcp,reality","Up":8443,"rP":")" + kRealityPub +
                             R"(","SNI":"www.example.com","sid":"0123","fsni":"","fttl":3,)"
                             R"("lp":null,"extra":[1,{"a":2}]})"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Transports, "tcp,reality");
  EXPECT_EQ(c->UDPPort, 8443);
  EXPECT_EQ(c->FakeTTL, 3);
  EXPECT_EQ(c->LogPub, "");
  const auto& eps = ConfigPeer::Endpoints(*c);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].addr, "203.0.113.5:443");  // pieces are trimmed
  EXPECT_EQ(eps[1].addr, "[2001:db8::1]:443");
  for (const auto& e : eps) {
    EXPECT_TRUE(e.transports.empty());
    EXPECT_EQ(e.udpPort, 8443);
    EXPECT_EQ(base::Base64URLEncode(e.realityPub), kRealityPub);
    EXPECT_EQ(e.sni, "www.example.com");
    EXPECT_EQ(e.shortID, (std::array<std::uint8_t, 8>{0x01, 0x23, 0, 0, 0, 0, 0, 0}));
  }

  // Without "reality" in t the camouflage fields are not looked at, even when malformed.
  auto plain = ParseConfig(URIOf(v1JSON(R"(,"t":"udp","rp":"!!","sid":"xyz")")));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_TRUE(ConfigPeer::Endpoints(*plain)[0].realityPub.empty());
}

TEST(ParseConfig, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "not a mirvak:// config"},
      {"short", "mirvak:/", "not a mirvak:// config"},
      {"other scheme", "https://example.com/" + URIOf(v1JSON()), "not a mirvak:// config"},
      {"upper-case scheme", "MIRVAK://" + URIOf(v1JSON()).substr(9), "not a mirvak:// config"},
      {"white space only", " \n\t ", "not a mirvak:// config"},
      {"bad base64", "mirvak://ab$d", "config: illegal base64 data at input byte 2"},
      {"standard alphabet", "mirvak://a+b/", "config: illegal base64 data at input byte 1"},
      {"nothing after the scheme", "mirvak://", "config: unexpected end of JSON input"},
      {"only a fragment", "mirvak://#name", "config: unexpected end of JSON input"},
      {"not JSON", URIOf("hello"), "config: invalid character 'h' looking for beginning of value"},
      {"JSON array", URIOf("[1]"), "config: json: cannot unmarshal array into Go value of type core.Config"},
      {"trailing data", URIOf(v1JSON() + "x"), "config: invalid character 'x' after top-level value"},
      {"version as text", URIOf(R"({"v":"1"})"),
       "config: json: cannot unmarshal string into Go struct field Config.v of type int"},
      {"fractional version", URIOf(R"({"v":1.5})"),
       "config: json: cannot unmarshal number 1.5 into Go struct field Config.v of type int"},
      {"name as number", URIOf(R"({"v":1,"n":5})"),
       "config: json: cannot unmarshal number into Go struct field Config.n of type string"},
      {"udp port as text", URIOf(v1JSON(R"(,"up":"443")")),
       "config: json: cannot unmarshal string into Go struct field Config.up of type int"},
      {"version 3", URIOf(R"({"v":3})"), "config: version 3 is not supported"},
      {"version missing", URIOf("{}"), "config: version 0 is not supported"},
      {"negative version", URIOf(R"({"v":-1})"), "config: version -1 is not supported"},
      {"null document", URIOf("null"), "config: version 0 is not supported"},
      {"v1 without server", URIOf(R"({"v":1,"sp":")" + kServerPub + R"(","k":")" + kClientKey + R"("})"),
       "config: server, server key and client key are required"},
      {"v1 without server key", URIOf(R"({"v":1,"s":"a:1","k":")" + kClientKey + R"("})"),
       "config: server, server key and client key are required"},
      {"v1 without client key", URIOf(R"({"v":1,"s":"a:1","sp":")" + kServerPub + R"("})"),
       "config: server, server key and client key are required"},
      {"reality key of 31 bytes",
       URIOf(v1JSON(R"(,"t":"udp,reality","sni":"a.example","rp":")" + kShortKey + R"(")")),
       "config: reality key: key must be 32 bytes, got 31"},
      {"reality key not base64",
       URIOf(v1JSON(R"(,"t":"reality","sni":"a.example","rp":"ab*")")),
       "config: reality key: illegal base64 data at input byte 2"},
      {"short ID of odd length",
       URIOf(v1JSON(R"(,"t":"tcp,reality","sni":"a.example","sid":"abc","rp":")" + kRealityPub + R"(")")),
       "config: short ID: short ID \"abc\": want an even number of hex digits, at most 16"},
      {"short ID too long",
       URIOf(v1JSON(R"(,"t":"tcp,reality","sni":"a.example","sid":"000102030405060708","rp":")" +
                    kRealityPub + R"(")")),
       "config: short ID: short ID \"000102030405060708\": want an even number of hex digits, at most 16"},
      {"short ID not hex",
       URIOf(v1JSON(R"(,"t":"tcp,reality","sni":"a.example","sid":"0g","rp":")" + kRealityPub + R"(")")),
       "config: short ID: encoding/hex: invalid byte: U+0067 'g'"},
      {"reality as part of a longer name still reads the key",
       URIOf(v1JSON(R"(,"t":"udp,notreality","rp":"")")),
       "config: reality key: key must be 32 bytes, got 0"},
      {"v2 with neither token nor access key", URIOf(R"({"v":2,"k":")" + kClientKey + R"("})"),
       "config: client key, operator key and token are required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ParseConfig(tc.text);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), tc.want);
  }
}

TEST(ConfigURI, VersionOneWritesEverySetMember) {
  Config c;
  c.V = 1;
  c.Name = "Lab <one> & two";
  c.Server = "203.0.113.5:443";
  c.ServerPub = kServerPub;
  c.Key = kClientKey;
  c.Transports = "udp,tcp";
  c.UDPPort = 8443;
  c.SNI = "www.example.com";
  c.ShortID = "0123";
  c.FakeSNI = "decoy.example";
  c.FakeTTL = 5;
  c.LogPub = kRealityPub;
  const std::string uri = c.URI();
  ASSERT_TRUE(uri.starts_with("mirvak://"));
  EXPECT_EQ(uri.find('='), std::string::npos);
  EXPECT_EQ(JSONOf(uri), R"({"v":1,"n":"Lab \u003cone\u003e \u0026 two","s":"203.0.113.5:443","sp":")" +
                             kServerPub + R"(","k":")" + kClientKey +
                             R"(","t":"udp,tcp","up":8443,"sni":"www.example.com","sid":"0123",)"
                             R"("fsni":"decoy.example","fttl":5,"lp":")" + kRealityPub + R"("})");

  auto back = ParseConfig(uri);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Name, c.Name);
  EXPECT_EQ(back->URI(), uri);
}

TEST(ConfigURI, EmptyValuesAreLeftOutExceptVersionNameAndKey) {
  Config c;
  EXPECT_EQ(JSONOf(c.URI()), R"({"v":0,"n":"","k":""})");
  // A version-2 config leaves out the fields its credential supplies.
  c.V = 2;
  c.Server = "a:1";
  c.ServerPub = kServerPub;
  c.Transports = "udp";
  c.LogPub = kServerPub;
  c.UDPPort = 7;
  c.Operator = "op";
  c.Token = "tok";
  c.Access = "acc";
  EXPECT_EQ(JSONOf(c.URI()), R"({"v":2,"n":"","k":"","up":7,"op":"op","tok":"tok","acc":"acc"})");
}

TEST(ImportToken, RefusedWithoutOperatorKey) {
  for (const std::int64_t v : {0, 1, 3}) {
    SCOPED_TRACE(v);
    Config c;
    c.V = v;
    auto r = c.ImportToken("AAAA");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "token: this config has no operator key; import a new config instead");
  }
  // Version 3 with an operator key is still refused; version 1 with one goes on to read
  // the token.
  Config v3;
  v3.V = 3;
  v3.Operator = kServerPub;
  EXPECT_EQ(v3.ImportToken("AAAA").error().Message(),
            "token: this config has no operator key; import a new config instead");
  Config v1;
  v1.V = 1;
  v1.Operator = kServerPub;
  v1.Key = kClientKey;
  EXPECT_EQ(v1.ImportToken("AA*A").error().Message(),
            "token: illegal base64 data at input byte 2");
  EXPECT_EQ(v1.ImportToken(" \n ").error().Message(),
            "config: client key, operator key and token are required");
}

TEST(WhiteSpace, RemoveAndTrim) {
  struct Case {
    std::string in, removed, trimmed;
  };
  const Case cases[] = {
      {"", "", ""},
      {" a b\tc\n", "abc", "a b\tc"},
      {"\v\f\ra\r", "a", "a"},
      {"\xC2\x85x\xC2\xA0", "x", "x"},                        // U+0085, U+00A0
      {"\xE1\x9A\x80y\xE2\x80\x8A", "y", "y"},                // U+1680, U+200A
      {"\xE2\x80\xA8z\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "z", "z"},
      {"\xE3\x80\x80q", "q", "q"},                            // U+3000
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B"},       // U+200B is not white space
      {"\xC2\xA1", "\xC2\xA1", "\xC2\xA1"},                   // U+00A1 neither
      {"\xFF \xC2", "\xFF\xC2", "\xFF \xC2"},                 // invalid bytes are kept
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(RemoveSpace(tc.in), tc.removed);
    EXPECT_EQ(TrimSpace(tc.in), tc.trimmed);
  }
}

}  // namespace
}  // namespace mirvak::core
