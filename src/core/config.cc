#include "core/config.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/rand.h"
#include "crypto/key.h"
#include "transport/dialers.h"

namespace mirvak::core {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

// Length of the white-space rune that starts s, or 0. Matches the Unicode White_Space
// runes by their UTF-8 encodings (which are unique), so invalid bytes never match.
std::size_t spaceAt(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (s.size() < 3) return 0;
      if (b(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const unsigned c = b(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space rune that ends s, or 0.
std::size_t spaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); n++) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view stripTrailingPadding(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return s;
}

// Go's strings.Split(s, sep) for a one-byte separator: n+1 pieces for n separators.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// "prefix: %v": the cause's text, without wrapping it.
Error withText(std::string_view prefix, const Error& cause) {
  return Error::New(fmt::format("{}: {}", prefix, cause.Message()));
}

// Reads an integer member into a field that the app's records declare as a plain "int"
// (64 bits there), so that type errors name that type.
Error readInt(const json::ObjectReader& r, std::string_view field, std::int64_t& out) {
  const json::Value* m = r.Find(field);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_number()) return r.TypeError(field, *m, "int");
  // Unsigned values are only stored when they exceed the int64 range.
  if (!m->is_number_integer() || m->is_number_unsigned()) {
    return r.NumberTypeError(field, *m, "int");
  }
  out = m->get<std::int64_t>();
  return {};
}

// Reads the JSON object into c with the usual decoding rules (names matched without
// regard to case, unknown members ignored, a wrongly typed member an error).
Error decodeJSON(std::string_view text, Config& c) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  auto r = json::ObjectReader::From(*doc, "core.Config");
  if (!r) return r.error();
  struct Str {
    const char* key;
    std::string Config::*field;
  };
  // Members in field order, so the first type error is the one of the earliest field.
  if (auto e = readInt(*r, "v", c.V)) return e;
  static constexpr Str kStrings1[] = {
      {"n", &Config::Name}, {"s", &Config::Server}, {"sp", &Config::ServerPub},
      {"k", &Config::Key},  {"t", &Config::Transports}};
  for (const auto& f : kStrings1) {
    if (auto e = r->String(f.key, c.*f.field)) return e;
  }
  if (auto e = readInt(*r, "up", c.UDPPort)) return e;
  static constexpr Str kStrings2[] = {{"rp", &Config::RealityPub}, {"sni", &Config::SNI},
                                      {"sid", &Config::ShortID}, {"fsni", &Config::FakeSNI}};
  for (const auto& f : kStrings2) {
    if (auto e = r->String(f.key, c.*f.field)) return e;
  }
  if (auto e = readInt(*r, "fttl", c.FakeTTL)) return e;
  static constexpr Str kStrings3[] = {{"lp", &Config::LogPub},
                                      {"op", &Config::Operator},
                                      {"tok", &Config::Token},
                                      {"acc", &Config::Access}};
  for (const auto& f : kStrings3) {
    if (auto e = r->String(f.key, c.*f.field)) return e;
  }
  return {};
}

WallTime wallNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string RemoveSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (const std::size_t n = spaceAt(text)) {
      text.remove_prefix(n);
      continue;
    }
    out.push_back(text.front());
    text.remove_prefix(1);
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = spaceAt(text);
    if (!n) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = spaceBefore(text);
    if (!n) break;
    text.remove_suffix(n);
  }
  return text;
}

Result<Config> ParseConfig(std::string_view text) {
  const std::string s = RemoveSpace(text);
  constexpr std::string_view kScheme = "mirvak://";
  if (s.size() < kScheme.size() || !std::string_view(s).starts_with(kScheme)) {
    return Error::New("not a mirvak:// config");
  }
  std::string_view body = std::string_view(s).substr(kScheme.size());
  if (const std::size_t hash = body.find('#'); hash != std::string_view::npos) {
    body = body.substr(0, hash);
  }
  auto raw = base::Base64URLDecode(stripTrailingPadding(body));
  if (!raw) return base::Wrapf("config", raw.error());

  Config c;
  if (auto e = decodeJSON(base::AsText(*raw), c)) return base::Wrapf("config", e);

  switch (c.V) {
    case 1:
      if (c.Server.empty() || c.ServerPub.empty() || c.Key.empty()) {
        return Error::New("config: server, server key and client key are required");
      }
      if (c.Transports.empty()) c.Transports = "udp";
      if (auto e = c.endpointsV1()) return e;
      break;
    case 2: {
      // A token wins over an access key; with neither, openToken names what is missing.
      const std::string tok = c.Token;
      Error e = (!tok.empty() || c.Access.empty()) ? c.openToken(tok, WallTime{})
                                                   : c.openAccess(WallTime{});
      if (e) return e;
      break;
    }
    default:
      return Error::New(fmt::format("config: version {} is not supported", c.V));
  }
  if (auto d = c.dials(c.Transports); !d) return d.error();
  return c;
}

Error Config::endpointsV1() {
  base::Bytes realityKey;
  std::array<std::uint8_t, 8> shortID{};
  // Only a config that uses the camouflaged transport needs its key and short ID.
  if (Transports.find("reality") != std::string::npos) {
    auto k = crypto::DecodeKey(RealityPub);
    if (!k) return withText("config: reality key", k.error());
    realityKey.assign(k->begin(), k->end());
    auto sid = transport::ParseShortID(ShortID);
    if (!sid) return withText("config: short ID", sid.error());
    shortID = *sid;
  }
  eps_.clear();
  for (std::string_view piece : splitAll(Server, ',')) {
    endpoint ep;
    ep.addr = std::string(TrimSpace(piece));
    ep.udpPort = UDPPort;
    ep.realityPub = realityKey;
    ep.sni = SNI;
    ep.shortID = shortID;
    eps_.push_back(std::move(ep));
  }
  return {};
}

Error Config::openToken(std::string_view tokenText, WallTime now) {
  if (Key.empty() || Operator.empty() || tokenText.empty()) {
    return Error::New("config: client key, operator key and token are required");
  }
  auto clientKey = crypto::DecodeKey(Key);
  if (!clientKey) return withText("config: client key", clientKey.error());
  // The decoded private key is wiped on every way out.
  struct Wipe {
    crypto::Key& k;
    ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe{*clientKey};
  auto opKey = crypto::DecodeKey(Operator);
  if (!opKey) return withText("config: operator key", opKey.error());
  auto raw = base::Base64URLDecode(stripTrailingPadding(tokenText));
  if (!raw) return base::Wrapf("token", raw.error());
  auto opened = token::Open(*raw, *clientKey, *opKey, now);
  if (!opened) return opened.error();
  // Stored again in its canonical form, so a padded or re-wrapped token is normalised.
  Token = base::Base64URLEncode(*raw);
  fill(*opened);
  return {};
}

Result<token::OpenedAccess> Config::access(WallTime now) const {
  auto opKey = crypto::DecodeKey(Operator);
  if (!opKey) return withText("config: operator key", opKey.error());
  return token::OpenAccess(Access, *opKey, now);
}

Error Config::openAccess(WallTime now) {
  auto a = access(now);
  if (!a) return a.error();
  fill(a->token);
  serial_ = 0;  // an access-key config has no token yet, whatever the key carries
  return {};
}

void Config::fill(const token::Token& t) {
  serial_ = t.Serial;
  expiry_ = t.Expiry;
  ServerPub = base::Base64URLEncode(t.ServerPub);
  LogPub = t.LogPub ? base::Base64URLEncode(*t.LogPub) : std::string();

  eps_.clear();
  std::vector<std::string> all;  // every transport name, in order of first appearance
  std::vector<std::string> addrs;
  for (const token::Endpoint& te : t.Endpoints) {
    endpoint ep;
    for (std::string_view name : splitAll(te.Transports, ',')) {
      name = TrimSpace(name);
      if (name.empty()) continue;
      ep.transports.emplace_back(name);
      if (std::find(all.begin(), all.end(), name) == all.end()) all.emplace_back(name);
    }
    ep.addr = te.Addr;
    ep.udpPort = te.UDPPort;
    if (te.RealityPub) ep.realityPub.assign(te.RealityPub->begin(), te.RealityPub->end());
    ep.sni = te.SNIs.empty() ? std::string() : te.SNIs.front();
    const std::size_t n = std::min(te.ShortID.size(), ep.shortID.size());
    std::copy_n(te.ShortID.begin(), n, ep.shortID.begin());
    addrs.push_back(ep.addr);
    eps_.push_back(std::move(ep));
  }
  Server = joined(addrs, ",");
  Transports = all.empty() ? std::string("udp") : joined(all, ",");
}

base::Error CheckTokenEndpoints(const token::Token& t) {
  Config c;
  c.fill(t);
  Result<std::vector<session::Dial>> list = c.dials(c.Transports);
  if (!list) return list.error();
  return {};
}

Result<Config> Config::ImportToken(std::string_view tokenText) const {
  if (!(V == 2 || (V == 1 && !Operator.empty()))) {
    return Error::New("token: this config has no operator key; import a new config instead");
  }
  Config c = *this;
  c.V = 2;
  if (auto e = c.openToken(RemoveSpace(tokenText), wallNow())) return e;
  if (c.serial_ < serial_) {
    return Error::New(
        fmt::format("token: serial {} is older than the current {}", c.serial_, serial_));
  }
  if (auto d = c.dials(c.Transports); !d) return d.error();
  return c;
}

Result<Config> FromAccessKey(std::string_view accessKey, std::string_view operatorKey) {
  auto pair = crypto::GenerateKeyPair(base::SecureRandom);
  if (!pair) return pair.error();
  Config c;
  c.V = 2;
  c.Name = "Mirvak";
  c.Key = base::Base64URLEncode(pair->Private);
  OPENSSL_cleanse(pair->Private.data(), pair->Private.size());
  c.Operator = std::string(operatorKey);
  c.Access = RemoveSpace(accessKey);
  if (auto e = c.openAccess(wallNow())) return e;
  if (auto d = c.dials(c.Transports); !d) return d.error();
  return c;
}

Result<std::string> Config::RegisterRequest() const {
  auto a = access(WallTime{});
  if (!a) return a.error();
  std::string request = a->subscription + ":" + base::Base64URLEncode(a->secret);
  OPENSSL_cleanse(a->secret.data(), a->secret.size());
  return request;
}

std::string Config::URI() const {
  // Version 2 derives the server fields from its credential, so they are not written.
  const bool derived = V == 2;
  json::Value o = json::Value::object();
  const auto str = [&](const char* key, const std::string& v, bool omitEmpty = true) {
    if (!omitEmpty || !v.empty()) o[key] = v;
  };
  const auto num = [&](const char* key, std::int64_t v) {
    if (v != 0) o[key] = v;
  };
  o["v"] = V;
  str("n", Name, false);
  if (!derived) str("s", Server);
  if (!derived) str("sp", ServerPub);
  str("k", Key, false);
  if (!derived) str("t", Transports);
  num("up", UDPPort);
  str("rp", RealityPub);
  str("sni", SNI);
  str("sid", ShortID);
  str("fsni", FakeSNI);
  num("fttl", FakeTTL);
  if (!derived) str("lp", LogPub);
  str("op", Operator);
  str("tok", Token);
  str("acc", Access);
  return "mirvak://" + base::Base64URLEncode(base::AsBytes(json::Encode(o)));
}

}  // namespace mirvak::core
