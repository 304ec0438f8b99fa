// Version-2 configs against credentials made by an independent implementation of the
// token and access-key formats: what they open to, how they import and print, and the
// exact failures of tampered, expired and foreign credentials.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "config_peer.h"
#include "core/config.h"
#include "transport/dialers.h"

namespace mirvak::core {
namespace {

using testing_util::JSONOf;
using testing_util::Unix;
using testing_util::URIOf;

const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(MIRVAK_SHARED_DIR "/data/vectors/credentials.json");
    return nlohmann::json::parse(in);
  }();
  return v;
}
std::string key(const std::string& name) { return vectors()["keys"][name]; }
const nlohmann::json& tokenVector(const std::string& name) {
  for (const auto& t : vectors()["tokens"]) {
    if (t["name"] == name) return t;
  }
  static const nlohmann::json none;
  ADD_FAILURE() << "no token vector " << name;
  return none;
}
const nlohmann::json& accessVector(const std::string& name) {
  for (const auto& t : vectors()["access_keys"]) {
    if (t["name"] == name) return t;
  }
  static const nlohmann::json none;
  ADD_FAILURE() << "no access-key vector " << name;
  return none;
}

// A version-2 config for the vectors' client with the given token.
Config tokenConfig(const std::string& token, const std::string& client = "client_private") {
  Config c;
  c.V = 2;
  c.Name = "Two";
  c.Key = key(client);
  c.Operator = key("operator_pub");
  c.Token = token;
  return c;
}
Config accessConfig(const std::string& text) {
  Config c;
  c.V = 2;
  c.Name = "Sub";
  c.Key = key("client_private");
  c.Operator = key("operator_pub");
  c.Access = text;
  return c;
}

std::string flipChar(std::string s, std::size_t i) {
  s[i] = s[i] == 'A' ? 'B' : 'A';
  return s;
}

struct Labelled {
  std::string label;
  std::string addr;
  bool operator==(const Labelled&) const = default;
};
void PrintTo(const Labelled& l, std::ostream* os) { *os << l.label << "@" << l.addr; }

std::vector<Labelled> labels(const Config& c) {
  auto list = c.dials(c.Transports);
  std::vector<Labelled> out;
  if (!list) {
    ADD_FAILURE() << list.error().Message();
    return out;
  }
  for (const auto& d : *list) {
    std::string addr;
    if (auto* u = dynamic_cast<const transport::UDP*>(d.Dialer.get())) addr = u->Addr;
    if (auto* t = dynamic_cast<const transport::TCP*>(d.Dialer.get())) addr = t->Addr;
    if (auto* r = dynamic_cast<const transport::Reality*>(d.Dialer.get())) addr = r->Addr;
    out.push_back({d.Label, addr});
  }
  return out;
}

// The servers of the token and access-key vectors, as the config sees them.
void expectVectorServers(const Config& c) {
  const auto& want = tokenVector("valid")["result"];
  EXPECT_EQ(c.Server, "203.0.113.5:443,[2001:db8::1]:443");
  EXPECT_EQ(c.Transports, "udp,tcp,reality");  // union, in order of first appearance
  EXPECT_EQ(c.ServerPub, want["server_pub"]);
  EXPECT_EQ(c.Expiry(), Unix(2000000000));
  const auto& eps = ConfigPeer::Endpoints(c);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].transports, (std::vector<std::string>{"udp", "tcp"}));  // "udp, tcp" trimmed
  EXPECT_EQ(eps[0].udpPort, 8443);
  EXPECT_TRUE(eps[0].realityPub.empty());
  EXPECT_EQ(eps[0].sni, "");
  EXPECT_EQ(eps[0].shortID, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(eps[1].transports, (std::vector<std::string>{"tcp", "reality"}));
  EXPECT_EQ(eps[1].udpPort, 0);
  EXPECT_EQ(base::Base64URLEncode(eps[1].realityPub), want["endpoints"][1]["reality_pub"]);
  EXPECT_EQ(eps[1].sni, "www.example.com");  // the first of the site names
  EXPECT_EQ(eps[1].shortID, (std::array<std::uint8_t, 8>{0x01, 0x23, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(labels(c), (std::vector<Labelled>{{"udp", "203.0.113.5:8443"},
                                             {"tcp", "203.0.113.5:443"},
                                             {"tcp6", "[2001:db8::1]:443"},
                                             {"reality6", "[2001:db8::1]:443"}}));
}

TEST(VersionTwo, TokenOpensToItsServers) {
  const std::string token = tokenVector("valid")["token"];
  const Config in = tokenConfig(token);
  auto c = ParseConfig(in.URI());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  expectVectorServers(*c);
  EXPECT_EQ(c->LogPub, tokenVector("valid")["result"]["log_pub"]);
  EXPECT_EQ(c->Serial(), 7u);
  EXPECT_EQ(c->Token, token);
  EXPECT_FALSE(c->NeedsRegister());

  // The URI leaves the derived fields out, and reading it again derives the same ones.
  EXPECT_EQ(JSONOf(c->URI()), R"({"v":2,"n":"Two","k":")" + key("client_private") + R"(","op":")" +
                                  key("operator_pub") + R"(","tok":")" + token + R"("})");
  auto again = ParseConfig(c->URI());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->Server, c->Server);
  EXPECT_EQ(again->ServerPub, c->ServerPub);
  EXPECT_EQ(again->Transports, c->Transports);
  EXPECT_EQ(again->LogPub, c->LogPub);
  EXPECT_EQ(again->Serial(), c->Serial());
}

TEST(VersionTwo, TokenIsNormalised) {
  const std::string token = tokenVector("valid")["token"];
  // A padded token inside the JSON is stored in its unpadded form.
  auto c = ParseConfig(tokenConfig(token + "==").URI());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Token, token);
}

TEST(VersionTwo, TokenVectors) {
  struct Case {
    const char* vector;
    const char* client;
    std::uint64_t wantSerial;  // when no error
    std::string wantErr;
  };
  // Parsing does not test expiry: the expired ones still parse.
  const Case cases[] = {
      {"valid", "client_private", 7, ""},
      {"expired at now", "client_private", 7, ""},
      {"directory signed", "client_private", 8, ""},
      {"directory cert expired", "client_private", 8, ""},
      {"unknown tags skipped", "client_private", 9, ""},
      {"other client", "other_client_private", 0, "token: not for this client, or damaged"},
      {"valid", "other_client_private", 0, "token: not for this client, or damaged"},
      {"version 2", "client_private", 0, "token: version 2 is not supported"},
      {"signed by uncertified key", "client_private", 0, "token: bad signature"},
      {"expiry above 2^40", "client_private", 0, "token: bad expiry"},
      {"empty body", "client_private", 0, "token: serial must be above 0"},
      {"udp port 65536", "client_private", 0, "token: bad UDP port"},
      {"truncated field", "client_private", 0, "token: truncated field"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.vector) + " / " + tc.client);
    auto c = ParseConfig(tokenConfig(tokenVector(tc.vector)["token"], tc.client).URI());
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Message(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->Serial(), tc.wantSerial);
  }
}

// The credential's own expiry and that of its directory cert count when a time is given.
TEST(VersionTwo, OpenWithTime) {
  struct Case {
    const char* vector;
    long long now;
    std::string wantErr;
  };
  const Case cases[] = {
      {"valid", 1800000000, ""},
      {"valid", 1999999999, ""},
      {"valid", 2000000000, "token: expired"},
      {"expired at now", 2000000000, "token: expired"},
      {"directory signed", 1800000000, ""},
      {"directory cert expired", 1950000000, "token: directory cert expired"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.vector) + " at " + std::to_string(tc.now));
    Config c = tokenConfig("");
    const std::string token = tokenVector(tc.vector)["token"];
    const base::Error e = ConfigPeer::OpenToken(c, token, Unix(tc.now));
    if (tc.wantErr.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(c.Token, token);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), tc.wantErr);
    }
  }
}

TEST(VersionTwo, KeyAndTokenFailures) {
  const std::string token = tokenVector("valid")["token"];
  const std::string shortKey = base::Base64URLEncode(base::Bytes(31, 1));
  struct Case {
    const char* name;
    Config c;
    std::string wantErr;
  };
  auto with = [&](auto edit) {
    Config c = tokenConfig(token);
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"no client key", with([](Config& c) { c.Key.clear(); }),
       "config: client key, operator key and token are required"},
      {"no operator key", with([](Config& c) { c.Operator.clear(); }),
       "config: client key, operator key and token are required"},
      {"short client key", with([&](Config& c) { c.Key = shortKey; }),
       "config: client key: key must be 32 bytes, got 31"},
      {"client key not base64", with([](Config& c) { c.Key = "a/b"; }),
       "config: client key: illegal base64 data at input byte 1"},
      {"short operator key", with([&](Config& c) { c.Operator = shortKey; }),
       "config: operator key: key must be 32 bytes, got 31"},
      {"token not base64", with([](Config& c) { c.Token = "abc.def"; }),
       "token: illegal base64 data at input byte 3"},
      {"foreign operator", with([&](Config& c) { c.Operator = key("directory_pub"); }),
       "token: bad signature"},
      {"tampered ciphertext", with([&](Config& c) { c.Token = flipChar(token, 80); }),
       "token: not for this client, or damaged"},
      {"tampered one-time key", with([&](Config& c) { c.Token = flipChar(token, 5); }),
       "token: not for this client, or damaged"},
      {"cut short", with([&](Config& c) { c.Token = token.substr(0, 150); }),
       "token: not for this client, or damaged"},
      {"token wins over an access key",
       with([&](Config& c) { c.Access = accessVector("valid")["text"]; c.Token = "AA!"; }),
       "token: illegal base64 data at input byte 2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ParseConfig(tc.c.URI());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), tc.wantErr);
  }
}

TEST(VersionTwo, AccessKeyConfig) {
  const auto& v = accessVector("valid");
  for (const std::string& text : {v["text"].get<std::string>(),
                                 accessVector("prefix, blanks and padding")["text"].get<std::string>()}) {
    SCOPED_TRACE(text);
    auto c = ParseConfig(accessConfig(text).URI());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    expectVectorServers(*c);
    EXPECT_EQ(c->Serial(), 0u);  // whatever serial the access key carries (3)
    EXPECT_TRUE(c->NeedsRegister());
    EXPECT_EQ(c->Access, text);
    auto reg = c->RegisterRequest();
    ASSERT_TRUE(reg.ok()) << reg.error().Message();
    EXPECT_EQ(*reg, "sub-42:" + v["secret"].get<std::string>());
  }
  EXPECT_EQ(JSONOf(accessConfig(v["text"]).URI()),
            R"({"v":2,"n":"Sub","k":")" + key("client_private") + R"(","op":")" + key("operator_pub") +
                R"(","acc":")" + v["text"].get<std::string>() + R"("})");
}

TEST(VersionTwo, AccessKeyFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string op;
    std::string wantErr;
  };
  const std::string valid = accessVector("valid")["text"];
  const Case cases[] = {
      {"newer key id", accessVector("newer key id")["text"], key("operator_pub"),
       "token: access key from a newer app; update the app"},
      {"short secret", accessVector("short secret")["text"], key("operator_pub"),
       "token: access key without a subscription"},
      {"foreign operator", valid, key("directory_pub"), "token: bad signature"},
      {"foreign operator on a directory-signed key",
       accessVector("directory cert never expires for access keys")["text"], key("directory_pub"),
       "token: directory cert not signed by the operator"},
      {"tampered", flipChar(valid, 40), key("operator_pub"), "token: not for this client, or damaged"},
      {"operator key not base64", valid, "*", "config: operator key: illegal base64 data at input byte 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config in = accessConfig(tc.text);
    in.Operator = tc.op;
    auto c = ParseConfig(in.URI());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), tc.wantErr);
    // RegisterRequest and FromAccessKey go through the same opening.
    auto reg = in.RegisterRequest();
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().Message(), tc.wantErr);
    auto made = FromAccessKey(tc.text, tc.op);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Message(), tc.wantErr);
  }
}

TEST(VersionTwo, AccessKeyWithTime) {
  struct Case {
    const char* vector;
    long long now;
    std::string wantErr;
  };
  const Case cases[] = {
      {"valid", 1800000000, ""},
      {"expired", 2000000000, "token: expired"},
      // The directory cert of an access key is never tested for expiry.
      {"directory cert never expires for access keys", 1950000000, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.vector);
    Config c = accessConfig(accessVector(tc.vector)["text"]);
    const base::Error e = ConfigPeer::OpenAccess(c, Unix(tc.now));
    if (tc.wantErr.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(c.Serial(), 0u);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), tc.wantErr);
    }
  }
}

TEST(FromAccessKey, MakesAFreshConfig) {
  const std::string text = accessVector("valid")["text"];
  std::string broken = text;
  broken.insert(50, "\n");
  broken.insert(20, "\r\n ");
  std::string firstKey;
  for (const std::string& arg : {text, broken, "  mirvak://sub/" + text + "==\n"}) {
    SCOPED_TRACE(arg);
    auto c = FromAccessKey(arg, key("operator_pub"));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->V, 2);
    EXPECT_EQ(c->Name, "Mirvak");
    EXPECT_EQ(c->Operator, key("operator_pub"));
    EXPECT_EQ(c->Access, arg == broken ? text : RemoveSpace(arg));
    EXPECT_EQ(c->Token, "");
    EXPECT_TRUE(c->NeedsRegister());
    EXPECT_EQ(c->Serial(), 0u);
    auto k = base::Base64URLDecode(c->Key);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->size(), 32u);
    EXPECT_NE(c->Key, firstKey);  // a new key every time
    firstKey = c->Key;
    expectVectorServers(*c);
    EXPECT_EQ(JSONOf(c->URI()), R"({"v":2,"n":"Mirvak","k":")" + c->Key + R"(","op":")" +
                                    key("operator_pub") + R"(","acc":")" + c->Access + R"("})");
  }
}

TEST(ImportToken, SerialsAndVersions) {
  const std::string t7 = tokenVector("valid")["token"];
  const std::string t8 = tokenVector("directory signed")["token"];
  const std::string t9 = tokenVector("unknown tags skipped")["token"];
  struct Case {
    const char* name;
    std::string current;  // the token in use
    std::string imported;
    std::uint64_t wantSerial;
    std::string wantErr;
  };
  const Case cases[] = {
      {"newer serial", t7, t9, 9, ""},
      {"same serial again", t7, t7, 7, ""},
      {"older serial", t8, t7, 0, "token: serial 7 is older than the current 8"},
      {"older serial, other order", t9, t8, 0, "token: serial 8 is older than the current 9"},
      {"token split over lines", t7, t9.substr(0, 40) + "\n " + t9.substr(40) + "\n", 9, ""},
      {"damaged token", t7, flipChar(t9, 100), 0, "token: not for this client, or damaged"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ParseConfig(tokenConfig(tc.current).URI());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const std::string before = c->URI();
    auto next = c->ImportToken(tc.imported);
    EXPECT_EQ(c->URI(), before);  // the receiver is unchanged
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().Message(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(next->Serial(), tc.wantSerial);
    EXPECT_EQ(next->Token, RemoveSpace(tc.imported));
  }
}

TEST(ImportToken, VersionOneBecomesVersionTwo) {
  Config v1;
  v1.V = 1;
  v1.Name = "Lab";
  v1.Server = "192.0.2.1:443";
  v1.ServerPub = key("directory_pub");
  v1.Key = key("client_private");
  v1.Transports = "udp";
  v1.UDPPort = 9000;
  v1.SNI = "s.example";
  v1.ShortID = "ab";
  v1.FakeSNI = "f.example";
  v1.FakeTTL = 4;
  v1.LogPub = key("directory_pub");
  v1.Operator = key("operator_pub");
  auto parsed = ParseConfig(v1.URI());
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // An access-key member of a version-1 config is never opened: there is nothing to register.
  Config carried = v1;
  carried.Access = "0123";
  auto withAccess = ParseConfig(carried.URI());
  ASSERT_TRUE(withAccess.ok()) << withAccess.error().Message();
  EXPECT_FALSE(withAccess->NeedsRegister());
  EXPECT_FALSE(withAccess->RegisterRequest().ok());

  const std::string token = tokenVector("valid")["token"];
  auto c = parsed->ImportToken(token);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->V, 2);
  EXPECT_EQ(c->Serial(), 7u);
  EXPECT_EQ(c->ServerPub, tokenVector("valid")["result"]["server_pub"]);
  EXPECT_EQ(c->LogPub, tokenVector("valid")["result"]["log_pub"]);
  EXPECT_EQ(c->Server, "203.0.113.5:443,[2001:db8::1]:443");
  EXPECT_EQ(JSONOf(c->URI()),
            R"({"v":2,"n":"Lab","k":")" + key("client_private") +
                R"(","up":9000,"sni":"s.example","sid":"ab","fsni":"f.example","fttl":4,"op":")" +
                key("operator_pub") + R"(","tok":")" + token + R"("})");

  // A token for another client key is refused.
  Config other = *parsed;
  other.Key = key("other_client_private");
  auto refused = other.ImportToken(token);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "token: not for this client, or damaged");
}

TEST(ImportToken, IntoAccessKeyConfig) {
  auto c = ParseConfig(accessConfig(accessVector("valid")["text"]).URI());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(c->NeedsRegister());
  auto next = c->ImportToken(tokenVector("valid")["token"].get<std::string>());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_FALSE(next->NeedsRegister());
  EXPECT_EQ(next->Serial(), 7u);
  // The token wins when the config is read again.
  auto again = ParseConfig(next->URI());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->Serial(), 7u);
}

}  // namespace
}  // namespace mirvak::core
