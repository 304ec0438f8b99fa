#include "transport/reality/client_hello.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "crypto/mlkem.h"

namespace mirvak::transport::reality {
namespace {

using base::Bytes;

// ---------------------------------------------------------------------------------------
// A small ClientHello parser of its own, written from the TLS 1.3 message layout (RFC 8446
// section 4.1.2): every length is checked and every byte must be consumed.

struct cursor {
  base::ByteView in;
  bool bad = false;
  std::uint32_t num(std::size_t n) {
    if (in.size() < n) {
      bad = true;
      in = {};
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; i++) v = (v << 8) | in[i];
    in = in.subspan(n);
    return v;
  }
  Bytes take(std::size_t n) {
    if (in.size() < n) {
      bad = true;
      in = {};
      return {};
    }
    Bytes out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(n);
    return out;
  }
  Bytes vec(std::size_t lenBytes) { return take(num(lenBytes)); }
};

struct Extension {
  std::uint16_t type;
  Bytes body;
};

struct Parsed {
  std::uint32_t bodyLength = 0;
  std::uint16_t legacyVersion = 0;
  Bytes random, sessionId;
  std::vector<std::uint16_t> suites;
  Bytes compression;
  std::uint32_t extensionsLength = 0;
  std::vector<Extension> extensions;

  const Extension* find(std::uint16_t type) const {
    for (const Extension& e : extensions) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }
};

testing::AssertionResult parse(base::ByteView msg, Parsed& p) {
  cursor c{msg};
  if (c.num(1) != 1) return testing::AssertionFailure() << "not a client_hello";
  p.bodyLength = c.num(3);
  if (c.bad || p.bodyLength != c.in.size()) {
    return testing::AssertionFailure() << "body length " << p.bodyLength;
  }
  p.legacyVersion = static_cast<std::uint16_t>(c.num(2));
  p.random = c.take(32);
  p.sessionId = c.vec(1);
  cursor suites{};
  const Bytes suiteBytes = c.vec(2);
  suites.in = suiteBytes;
  if (suiteBytes.size() % 2 != 0) return testing::AssertionFailure() << "odd suites";
  while (!suites.in.empty()) p.suites.push_back(static_cast<std::uint16_t>(suites.num(2)));
  p.compression = c.vec(1);
  p.extensionsLength = c.num(2);
  if (c.bad || p.extensionsLength != c.in.size()) {
    return testing::AssertionFailure() << "extensions length " << p.extensionsLength;
  }
  while (!c.in.empty()) {
    Extension e;
    e.type = static_cast<std::uint16_t>(c.num(2));
    e.body = c.vec(2);
    p.extensions.push_back(std::move(e));
  }
  if (c.bad) return testing::AssertionFailure() << "truncated";
  return testing::AssertionSuccess();
}

bool isGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::string sha256Prefix12(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (int i = 0; i < 6; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string joinHex(const std::vector<std::uint16_t>& v) {
  std::string out;
  for (std::uint16_t x : v) out += (out.empty() ? "" : ",") + fmt::format("{:04x}", x);
  return out;
}

// JA4 (FoxIO's published definition) of a parsed ClientHello over TCP.
std::string ja4(const Parsed& p) {
  std::string version = "00";
  if (const Extension* sv = p.find(43)) {
    cursor c{sv->body};
    cursor list{};
    const Bytes l = c.vec(1);
    list.in = l;
    std::uint16_t best = 0;
    while (!list.in.empty()) {
      const auto v = static_cast<std::uint16_t>(list.num(2));
      if (!isGrease(v)) best = std::max(best, v);
    }
    if (best == 0x0304) version = "13";
    if (best == 0x0303) version = "12";
  }
  std::vector<std::uint16_t> suites, exts;
  for (std::uint16_t s : p.suites) {
    if (!isGrease(s)) suites.push_back(s);
  }
  std::size_t extCount = 0;
  for (const Extension& e : p.extensions) {
    if (isGrease(e.type)) continue;
    extCount++;
    if (e.type != 0x0000 && e.type != 0x0010) exts.push_back(e.type);
  }
  std::string alpn = "00";
  if (const Extension* a = p.find(16)) {
    cursor c{a->body};
    const Bytes list = c.vec(2);
    cursor l{list};
    const Bytes first = l.vec(1);
    if (!first.empty()) alpn = {static_cast<char>(first.front()), static_cast<char>(first.back())};
  }
  std::vector<std::uint16_t> sigs;
  if (const Extension* s = p.find(13)) {
    cursor c{s->body};
    const Bytes list = c.vec(2);
    cursor l{list};
    while (!l.in.empty()) sigs.push_back(static_cast<std::uint16_t>(l.num(2)));
  }
  std::sort(suites.begin(), suites.end());
  std::sort(exts.begin(), exts.end());
  const std::string a = fmt::format("t{}{}{:02d}{:02d}{}", version, p.find(0) ? 'd' : 'i',
                                    std::min<std::size_t>(suites.size(), 99),
                                    std::min<std::size_t>(extCount, 99), alpn);
  std::string c = joinHex(exts);
  if (!sigs.empty()) c += "_" + joinHex(sigs);
  return a + "_" + sha256Prefix12(joinHex(suites)) + "_" + sha256Prefix12(c);
}

// JA3N: JA3 with the extensions sorted (so the shuffle does not change it): the legacy version,
// suites as sent, extensions, groups and point formats, GREASE left out, in decimal.
std::string ja3n(const Parsed& p) {
  auto join = [](const std::vector<std::uint16_t>& v) {
    std::string out;
    for (std::uint16_t x : v) out += (out.empty() ? "" : "-") + std::to_string(x);
    return out;
  };
  std::vector<std::uint16_t> suites, exts, groups, formats;
  for (std::uint16_t c : p.suites) {
    if (!isGrease(c)) suites.push_back(c);
  }
  for (const Extension& e : p.extensions) {
    if (!isGrease(e.type)) exts.push_back(e.type);
  }
  std::sort(exts.begin(), exts.end());
  if (const Extension* g = p.find(10)) {
    cursor c{g->body};
    const Bytes list = c.vec(2);
    cursor l{list};
    while (!l.in.empty()) {
      const auto v = static_cast<std::uint16_t>(l.num(2));
      if (!isGrease(v)) groups.push_back(v);
    }
  }
  if (const Extension* f = p.find(11)) {
    cursor c{f->body};
    for (std::uint8_t v : c.vec(1)) formats.push_back(v);
  }
  return fmt::format("{},{},{},{},{}", p.legacyVersion, join(suites), join(exts), join(groups),
                     join(formats));
}

Bytes hexBytes(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// a || b, sized first (g++ 12 misreads inserts into a vector just built from an array).
Bytes concat(base::ByteView a, base::ByteView b) {
  Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return out;
}

// A deterministic random source: a seeded generator behind a copyable function.
crypto::RandomSource seededSource(std::uint64_t seed) {
  auto gen = std::make_shared<std::mt19937_64>(seed);
  return [gen](base::MutableByteView out) {
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>((*gen)());
  };
}

ChromeHello build(std::string_view sni) {
  base::Result<ChromeHello> h = BuildChromeHello(sni);
  EXPECT_TRUE(h) << h.error().Message();
  return h ? std::move(*h) : ChromeHello{};
}

// The 16 extensions between the two GREASE ones.
const std::set<std::uint16_t> kMiddle = {0,  23, 65281, 10, 11, 35, 16,    5,
                                         13, 18, 51,    45, 43, 27, 17613, 65037};

// ---------------------------------------------------------------------------------------

TEST(ChromeHello, FingerprintIsChrome133) {
  for (const char* sni : {"www.google.com", "a.io", "cdn.example-site.co.uk"}) {
    SCOPED_TRACE(sni);
    for (int i = 0; i < 5; i++) {
      const ChromeHello h = build(sni);
      Parsed p;
      ASSERT_TRUE(parse(h.message, p));
      EXPECT_EQ(ja4(p), "t13d1516h2_8daaf6152771_d8a2da3f94cd");
      EXPECT_EQ(ja3n(p),
                "771,4865-4866-4867-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53,"
                "0-5-10-11-13-16-18-23-27-35-43-45-51-17613-65037-65281,4588-29-23-24,0");
    }
  }
  // An IP literal goes without server_name, as in a browser: 15 extensions, "i".
  for (const char* ip : {"192.0.2.7", "2001:db8::1", "[2001:db8::1]"}) {
    SCOPED_TRACE(ip);
    const ChromeHello h = build(ip);
    Parsed p;
    ASSERT_TRUE(parse(h.message, p));
    EXPECT_EQ(p.find(0), nullptr);
    EXPECT_EQ(ja4(p), "t13i1515h2_8daaf6152771_d8a2da3f94cd");
    EXPECT_EQ(h.message.size(), 4 + 1557 - 9 + (p.find(65037)->body.size() - 42));
  }
}

// Every field, checked against the reference layout for host names of several lengths.
TEST(ChromeHello, EveryFieldMatchesTheLayout) {
  const std::string label63(63, 'x');
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
  ASSERT_EQ(longest.size(), 253u);
  struct Case {
    std::string sni, sent;
  };
  const Case cases[] = {{"a", "a"},
                        {"example.com", "example.com"},
                        {"Mixed_Case-host.example.", "Mixed_Case-host.example"},
                        {label63 + ".com", label63 + ".com"},
                        {longest, longest}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.sni);
    const ChromeHello h = build(tc.sni);
    Parsed p;
    ASSERT_TRUE(parse(h.message, p));
    const std::size_t L = tc.sent.size();

    // GREASE ECH first, because its payload length P fixes every other size.
    const Extension* ech = p.find(65037);
    ASSERT_NE(ech, nullptr);
    ASSERT_GE(ech->body.size(), 42u);
    const std::size_t P = ech->body.size() - 42;
    EXPECT_TRUE(P == 144 || P == 176 || P == 208 || P == 240) << P;
    EXPECT_EQ(Bytes(ech->body.begin(), ech->body.begin() + 5), hexBytes("0000010001"));
    EXPECT_EQ(Bytes(ech->body.begin() + 6, ech->body.begin() + 8), hexBytes("0020"));
    EXPECT_EQ((ech->body[8 + 31] & 0x80), 0);  // a real X25519 key
    EXPECT_EQ(ech->body[40] << 8 | ech->body[41], static_cast<int>(P));

    EXPECT_EQ(h.message.size(), 1561 + L + P);  // also the record's length
    EXPECT_EQ(p.bodyLength, 1557 + L + P);
    EXPECT_EQ(p.extensionsLength, 1452 + L + P);
    EXPECT_EQ(p.legacyVersion, 0x0303);
    EXPECT_EQ(p.random, Bytes(h.random.begin(), h.random.end()));
    EXPECT_EQ(Bytes(h.message.begin() + 6, h.message.begin() + 38), p.random);
    EXPECT_EQ(h.sessionIdOffset, 39u);
    EXPECT_EQ(h.message[38], 32);
    EXPECT_EQ(p.sessionId, Bytes(32, 0));
    EXPECT_EQ(p.compression, Bytes{0});

    ASSERT_EQ(p.suites.size(), 16u);
    EXPECT_TRUE(isGrease(p.suites[0]));
    EXPECT_EQ(p.suites[0], h.shape.greaseCipher);
    EXPECT_EQ(
        std::vector<std::uint16_t>(p.suites.begin() + 1, p.suites.end()),
        (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                    0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035}));

    // GREASE 1 first and empty, GREASE 2 last with one zero byte, distinct; the rest once each.
    ASSERT_EQ(p.extensions.size(), 18u);
    const Extension& g1 = p.extensions.front();
    const Extension& g2 = p.extensions.back();
    EXPECT_TRUE(isGrease(g1.type));
    EXPECT_TRUE(g1.body.empty());
    EXPECT_TRUE(isGrease(g2.type));
    EXPECT_EQ(g2.body, Bytes{0});
    EXPECT_NE(g1.type, g2.type);
    std::set<std::uint16_t> middle;
    for (std::size_t i = 1; i + 1 < p.extensions.size(); i++) {
      EXPECT_TRUE(middle.insert(p.extensions[i].type).second);
    }
    EXPECT_EQ(middle, kMiddle);

    const std::uint16_t gg = h.shape.greaseGroup;
    ASSERT_TRUE(isGrease(gg));
    const Bytes sni = [&] {
      Bytes b = {static_cast<std::uint8_t>((L + 3) >> 8), static_cast<std::uint8_t>(L + 3), 0,
                 static_cast<std::uint8_t>(L >> 8), static_cast<std::uint8_t>(L)};
      b.insert(b.end(), tc.sent.begin(), tc.sent.end());
      return b;
    }();
    const std::map<std::uint16_t, Bytes> exact = {
        {0, sni},
        {23, {}},
        {65281, {0}},
        {10, Bytes{0, 10, static_cast<std::uint8_t>(gg >> 8), static_cast<std::uint8_t>(gg), 0x11,
                   0xec, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18}},
        {11, hexBytes("0100")},
        {35, {}},
        {16, hexBytes("000c02683208687474702f312e31")},
        {5, hexBytes("0100000000")},
        {13, hexBytes("001004030804040105030805050108060601")},
        {18, {}},
        {45, hexBytes("0101")},
        {43, Bytes{6, static_cast<std::uint8_t>(h.shape.greaseVersion >> 8),
                   static_cast<std::uint8_t>(h.shape.greaseVersion), 3, 4, 3, 3}},
        {27, hexBytes("020002")},
        {17613, hexBytes("0003026832")},
    };
    for (const auto& [type, body] : exact) {
      SCOPED_TRACE(type);
      ASSERT_NE(p.find(type), nullptr);
      EXPECT_EQ(p.find(type)->body, body);
    }
    EXPECT_TRUE(isGrease(h.shape.greaseVersion));

    // key_share: GREASE (same group as supported_groups) with one zero byte, the hybrid share,
    // the X25519 share; 1267 bytes in all with the extension header.
    const Extension* ks = p.find(51);
    ASSERT_NE(ks, nullptr);
    EXPECT_EQ(ks->body.size() + 4, 1267u);
    cursor c{ks->body};
    const Bytes shares = c.vec(2);
    EXPECT_TRUE(c.in.empty());
    cursor s{shares};
    EXPECT_EQ(s.num(2), gg);
    EXPECT_EQ(s.vec(2), Bytes{0});
    EXPECT_EQ(s.num(2), 0x11ecu);
    const Bytes hybrid = s.vec(2);
    EXPECT_EQ(s.num(2), 0x001du);
    const Bytes x25519 = s.vec(2);
    EXPECT_TRUE(s.in.empty() && !s.bad);
    ASSERT_EQ(hybrid.size(), 1216u);
    ASSERT_EQ(x25519.size(), 32u);
    EXPECT_EQ(x25519, Bytes(h.x25519Public.begin(), h.x25519Public.end()));
    EXPECT_EQ(Bytes(hybrid.end() - 32, hybrid.end()),
              Bytes(h.hybridX25519Public.begin(), h.hybridX25519Public.end()));
  }
}

// The keys are real: the public halves belong to the private keys the hello hands out, every
// ML-KEM coefficient is below q, and a server's encapsulation to the sent key decapsulates.
TEST(ChromeHello, KeySharesAreRealKeys) {
  const ChromeHello h = build("example.org");
  Parsed p;
  ASSERT_TRUE(parse(h.message, p));
  cursor c{p.find(51)->body};
  const Bytes shares = c.vec(2);
  cursor s{shares};
  s.num(2);
  s.vec(2);
  s.num(2);
  const Bytes hybrid = s.vec(2);
  ASSERT_EQ(hybrid.size(), 1216u);
  const Bytes ek(hybrid.begin(), hybrid.begin() + 1184);

  for (std::size_t i = 0; i + 3 <= 1152; i += 3) {
    const int d1 = ek[i] | ((ek[i + 1] & 0x0f) << 8);
    const int d2 = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
    ASSERT_LT(d1, 3329) << i;
    ASSERT_LT(d2, 3329) << i;
  }
  ASSERT_EQ(h.mlkemDecapsulationKey.size(), 2400u);
  EXPECT_EQ(Bytes(h.mlkemDecapsulationKey.begin() + 1152, h.mlkemDecapsulationKey.begin() + 2336),
            ek);
  crypto::MLKEM768Ciphertext ct;
  crypto::MLKEM768SharedSecret sent, got;
  ASSERT_FALSE(crypto::MLKEM768Encapsulate(ek, ct, sent));
  ASSERT_FALSE(crypto::MLKEM768Decapsulate(h.mlkemDecapsulationKey, ct, got));
  EXPECT_EQ(got, sent);

  const base::Result<crypto::KeyPair> x = crypto::KeyPairFromPrivate(h.x25519Private);
  const base::Result<crypto::KeyPair> hx = crypto::KeyPairFromPrivate(h.hybridX25519Private);
  ASSERT_TRUE(x && hx);
  EXPECT_EQ(x->Public, h.x25519Public);
  EXPECT_EQ(hx->Public, h.hybridX25519Public);
  EXPECT_NE(h.x25519Private, h.hybridX25519Private);  // two key pairs, as Chrome sends
  EXPECT_EQ(h.x25519Public[31] & 0x80, 0);
  EXPECT_EQ(h.hybridX25519Public[31] & 0x80, 0);
  // A peer's X25519 exchange with the standalone share agrees with the hello's private key.
  const base::Result<crypto::KeyPair> peer = crypto::GenerateKeyPair({});
  ASSERT_TRUE(peer);
  crypto::Key ours{}, theirs{};
  ASSERT_FALSE(crypto::X25519(h.x25519Private, peer->Public, ours));
  ASSERT_FALSE(crypto::X25519(peer->Private, h.x25519Public, theirs));
  EXPECT_EQ(ours, theirs);
}

// A server's side of both key exchanges, done here with the same primitives, meets the secret
// that the hello's keys give.
TEST(ChromeHello, KeyShareSecretOfBothGroups) {
  const ChromeHello h = build("kex.example");
  Parsed p;
  ASSERT_TRUE(parse(h.message, p));
  cursor c{p.find(51)->body};
  const Bytes shares = c.vec(2);
  cursor s{shares};
  s.num(2);
  s.vec(2);
  s.num(2);
  const Bytes hybrid = s.vec(2);
  const Bytes ek(hybrid.begin(), hybrid.begin() + 1184);
  crypto::Key clientHybridX{};
  std::copy(hybrid.end() - 32, hybrid.end(), clientHybridX.begin());

  const base::Result<crypto::KeyPair> server = crypto::GenerateKeyPair({});
  ASSERT_TRUE(server);
  crypto::MLKEM768Ciphertext ct;
  crypto::MLKEM768SharedSecret kem;
  ASSERT_FALSE(crypto::MLKEM768Encapsulate(ek, ct, kem));
  crypto::Key x{};
  ASSERT_FALSE(crypto::X25519(server->Private, clientHybridX, x));
  const Bytes serverShare = concat(ct, server->Public);
  ASSERT_EQ(serverShare.size(), kHybridServerShareSize);

  Bytes secret;
  ASSERT_FALSE(KeyShareSecret(h, kGroupX25519MLKEM768, serverShare, secret));
  EXPECT_EQ(secret, concat(kem, x));

  crypto::Key plain{};
  ASSERT_FALSE(crypto::X25519(server->Private, h.x25519Public, plain));
  ASSERT_FALSE(KeyShareSecret(h, kGroupX25519, server->Public, secret));
  EXPECT_EQ(secret, Bytes(plain.begin(), plain.end()));

  // A tampered ciphertext still gives 64 bytes (implicit rejection), just not the server's.
  Bytes tampered = serverShare;
  tampered[5] ^= 1;
  ASSERT_FALSE(KeyShareSecret(h, kGroupX25519MLKEM768, tampered, secret));
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(Bytes(secret.begin(), secret.begin() + 32), Bytes(kem.begin(), kem.end()));
  EXPECT_EQ(Bytes(secret.begin() + 32, secret.end()), Bytes(x.begin(), x.end()));

  struct Bad {
    const char* name;
    std::uint16_t group;
    Bytes share;
    const char* want;
  };
  Bytes lowOrderHybrid = serverShare;
  std::fill(lowOrderHybrid.end() - 32, lowOrderHybrid.end(), 0);
  const Bad bad[] = {
      {"hybrid short", kGroupX25519MLKEM768, Bytes(1119, 1), "reality: bad key share"},
      {"hybrid long", kGroupX25519MLKEM768, Bytes(1121, 1), "reality: bad key share"},
      {"x25519 short", kGroupX25519, Bytes(31, 1), "reality: bad key share"},
      {"x25519 zero point", kGroupX25519, Bytes(32, 0), "reality: bad key share"},
      {"hybrid zero point", kGroupX25519MLKEM768, lowOrderHybrid, "reality: bad key share"},
      {"P-256", kGroupP256, Bytes(65, 4), "reality: server chose a group that was not offered"},
      {"GREASE", h.shape.greaseGroup, Bytes(1, 0),
       "reality: server chose a group that was not offered"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    secret.assign(5, 9);
    const base::Error err = KeyShareSecret(h, b.group, b.share, secret);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), b.want);
    EXPECT_TRUE(secret.empty());
  }
}

// Across many hellos: the order changes per connection while the fingerprint stays; every
// shuffled extension (GREASE ECH too) reaches the first and the last shuffled place; GREASE
// values take many values, extension 2 never equals extension 1; all four ECH sizes occur;
// randoms and keys are fresh.
TEST(ChromeHello, PerConnectionShuffleAndGrease) {
  constexpr int kHellos = 400;
  std::set<std::vector<std::uint16_t>> orders;
  std::set<std::uint16_t> firstPlace, lastPlace, greaseSeen;
  std::set<std::size_t> echSizes;
  std::set<Bytes> randoms, keys;
  for (int i = 0; i < kHellos; i++) {
    const ChromeHello h = build("www.wikipedia.org");
    Parsed p;
    ASSERT_TRUE(parse(h.message, p));
    ASSERT_EQ(ja4(p), "t13d1516h2_8daaf6152771_d8a2da3f94cd");
    std::vector<std::uint16_t> order;
    for (const Extension& e : p.extensions) order.push_back(e.type);
    orders.insert(order);
    firstPlace.insert(order[1]);
    lastPlace.insert(order[order.size() - 2]);
    ASSERT_NE(order.front(), order.back());
    for (std::uint16_t g :
         {order.front(), order.back(), p.suites[0], h.shape.greaseGroup, h.shape.greaseVersion}) {
      ASSERT_TRUE(isGrease(g)) << g;
      greaseSeen.insert(g);
    }
    echSizes.insert(p.find(65037)->body.size() - 42);
    randoms.insert(p.random);
    keys.insert(Bytes(h.x25519Public.begin(), h.x25519Public.end()));
  }
  EXPECT_EQ(orders.size(), static_cast<std::size_t>(kHellos));
  EXPECT_EQ(firstPlace, kMiddle);
  EXPECT_EQ(lastPlace, kMiddle);
  EXPECT_EQ(greaseSeen.size(), 16u);  // 0x0a0a ... 0xfafa
  EXPECT_EQ(echSizes, (std::set<std::size_t>{144, 176, 208, 240}));
  EXPECT_EQ(randoms.size(), static_cast<std::size_t>(kHellos));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kHellos));
}

TEST(ChromeHello, GreaseFromSeed) {
  struct Case {
    std::array<std::uint8_t, 6> seed;
    std::uint16_t cipher, group, ext1, ext2, version;
  };
  const Case cases[] = {
      {{0x00, 0x0f, 0x10, 0x2f, 0xff, 0x99}, 0x0a0a, 0x0a0a, 0x1a1a, 0x2a2a, 0xfafa},
      {{0x5a, 0x5a, 0x3c, 0x31, 0x5a, 0x00}, 0x5a5a, 0x5a5a, 0x3a3a, 0x2a2a, 0x5a5a},  // clash
      {{0xe1, 0x77, 0xf0, 0xf5, 0x80, 0x01}, 0xeaea, 0x7a7a, 0xfafa, 0xeaea, 0x8a8a},  // clash
      {{0x00, 0x00, 0x1b, 0x10, 0x00, 0xfe}, 0x0a0a, 0x0a0a, 0x1a1a, 0x0a0a, 0x0a0a},  // clash
  };
  for (const Case& c : cases) {
    const detail::Grease g = detail::GreaseFromSeed(c.seed);
    EXPECT_EQ(g.cipher, c.cipher);
    EXPECT_EQ(g.group, c.group);
    EXPECT_EQ(g.extension1, c.ext1);
    EXPECT_EQ(g.extension2, c.ext2);
    EXPECT_EQ(g.version, c.version);
    EXPECT_EQ(g.echConfigId, c.seed[5]);
  }
}

// All randomness comes from the given source: the same source gives the same bytes.
TEST(ChromeHello, RandomSourceDecidesEverything) {
  const base::Result<ChromeHello> a = BuildChromeHello("example.net", seededSource(7));
  const base::Result<ChromeHello> b = BuildChromeHello("example.net", seededSource(7));
  const base::Result<ChromeHello> c = BuildChromeHello("example.net", seededSource(8));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->message, b->message);
  EXPECT_EQ(a->mlkemDecapsulationKey, b->mlkemDecapsulationKey);
  EXPECT_EQ(a->x25519Private, b->x25519Private);
  EXPECT_NE(a->message, c->message);
  EXPECT_NE(a->shape.extensionOrder, c->shape.extensionOrder);
}

TEST(ChromeHello, RejectsNamesNoBrowserSends) {
  const std::string tooLong = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(62, 'd');
  ASSERT_EQ(tooLong.size(), 254u);
  const std::string cases[] = {"",
                               ".",
                               "..",
                               "a..b",
                               ".example",
                               "exa mple.org",
                               "bad/name.com",
                               std::string("nul\0x", 5),
                               std::string("192.0.2.1\0x", 11),
                               tooLong,
                               std::string(64, 'l') + ".com"};
  for (const std::string& sni : cases) {
    SCOPED_TRACE(sni);
    const base::Result<ChromeHello> h = BuildChromeHello(sni);
    ASSERT_FALSE(h);
    std::string quoted = "\"";
    for (char ch : sni) quoted += ch == '\0' ? std::string("\\x00") : std::string(1, ch);
    quoted += "\"";
    EXPECT_EQ(h.error().Message(), "reality: invalid server name " + quoted);
  }
}

// The second hello after HelloRetryRequest: same random, sealed session ID, order, GREASE and
// ECH bytes; only the requested group's share, no GREASE share; the cookie where the order
// put it.
TEST(ChromeHello, RetryRepeatsTheFirstHello) {
  ChromeHello h = build("retry.example");
  for (std::size_t i = 0; i < 32; i++)
    h.message[h.sessionIdOffset + i] = static_cast<std::uint8_t>(0xc0 + i);
  Parsed first;
  ASSERT_TRUE(parse(h.message, first));

  struct Case {
    std::uint16_t group;
    std::size_t shareSize;
    Bytes cookie;
  };
  const Case cases[] = {
      {0x0017, 65, {}}, {0x0018, 97, {}}, {0x0017, 65, Bytes(40, 0x7e)}, {0x0018, 97, Bytes(1, 1)}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{:04x} cookie {}", tc.group, tc.cookie.size()));
    Bytes share(tc.shareSize, 0x42);
    share[0] = 4;
    const base::Result<std::vector<std::uint8_t>> retry =
        BuildChromeHelloRetry(h, tc.group, share, tc.cookie);
    ASSERT_TRUE(retry) << retry.error().Message();
    Parsed p;
    ASSERT_TRUE(parse(*retry, p));
    EXPECT_EQ(p.random, first.random);
    EXPECT_EQ(p.sessionId, first.sessionId);
    EXPECT_EQ(p.suites, first.suites);
    if (tc.cookie.empty()) {
      EXPECT_EQ(ja4(p), "t13d1516h2_8daaf6152771_d8a2da3f94cd");
    } else {  // the cookie is one more extension
      EXPECT_EQ(ja4(p).substr(0, 24), "t13d1517h2_8daaf6152771_");
    }

    // Same extensions in the same order, the cookie inserted at its place in the order.
    std::vector<std::uint16_t> want;
    want.push_back(first.extensions.front().type);
    for (std::uint16_t t : h.shape.extensionOrder) {
      if (t != 44 || !tc.cookie.empty()) want.push_back(t);
    }
    want.push_back(first.extensions.back().type);
    std::vector<std::uint16_t> got;
    for (const Extension& e : p.extensions) got.push_back(e.type);
    EXPECT_EQ(got, want);

    for (const Extension& e : p.extensions) {
      if (e.type == 51) {
        const Bytes header = {0,
                              static_cast<std::uint8_t>(tc.shareSize + 4),
                              static_cast<std::uint8_t>(tc.group >> 8),
                              static_cast<std::uint8_t>(tc.group),
                              0,
                              static_cast<std::uint8_t>(tc.shareSize)};
        ASSERT_EQ(e.body.size(), 6 + tc.shareSize);
        EXPECT_EQ(Bytes(e.body.begin(), e.body.begin() + 6), header);
        EXPECT_EQ(Bytes(e.body.begin() + 6, e.body.end()), share);
      } else if (e.type == 44) {
        ASSERT_EQ(e.body.size(), 2 + tc.cookie.size());
        EXPECT_EQ(e.body[0] << 8 | e.body[1], static_cast<int>(tc.cookie.size()));
        EXPECT_EQ(Bytes(e.body.begin() + 2, e.body.end()), tc.cookie);
      } else {
        ASSERT_NE(first.find(e.type), nullptr) << e.type;
        EXPECT_EQ(e.body, first.find(e.type)->body) << e.type;
      }
    }
  }

  struct Bad {
    std::uint16_t group;
    std::size_t shareSize, cookieSize;
    const char* want;
  };
  const Bad bad[] = {
      {0x001d, 32, 0, "reality: retry for a group that was not offered"},
      {0x11ec, 1216, 0, "reality: retry for a group that was not offered"},
      {0x0019, 133, 0, "reality: retry for a group that was not offered"},
      {0x0017, 97, 0, "reality: bad key share for the retry group"},
      {0x0018, 0, 0, "reality: bad key share for the retry group"},
      {0x0017, 65, 65534, "reality: cookie too long"},
      {0x0017, 65, 65200, "reality: cookie too long"},  // fits its extension, not the hello's
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.want);
    const base::Result<std::vector<std::uint8_t>> retry =
        BuildChromeHelloRetry(h, b.group, Bytes(b.shareSize, 4), Bytes(b.cookieSize, 1));
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().Message(), b.want);
  }
}

}  // namespace
}  // namespace mirvak::transport::reality
