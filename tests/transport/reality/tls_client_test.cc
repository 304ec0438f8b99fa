// The TLS client's checks of what a server says before any key is shared, and the record
// layer's refusal of tampered records: each fault ends the handshake with its error and the
// alert that RFC 8446 asks for.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/key.h"
#include "transport/reality/cursor.h"
#include "transport/reality/record.h"
#include "transport/reality/tls_client.h"

namespace mirvak::transport::reality {
namespace {

crypto::KeyPair fixedPair(std::uint8_t seed) {
  crypto::Key priv{};
  for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(seed + i);
  return *crypto::KeyPairFromPrivate(priv);
}

base::Bytes ext(std::uint16_t type, const base::Bytes& data) {
  base::Bytes e;
  PutU16(e, type);
  PutU16(e, static_cast<std::uint32_t>(data.size()));
  PutBytes(e, data);
  return e;
}

// A TLS 1.3 hello with session ID 22..22, suites 1301 and 1303, X25519 and P-256.
base::Bytes hello(const crypto::Key& pub) {
  base::Bytes b;
  PutU16(b, 0x0303);
  PutBytes(b, base::Bytes(32, 0x11));
  PutU8(b, 32);
  PutBytes(b, base::Bytes(32, 0x22));
  PutU16(b, 4);
  PutU16(b, 0x1301);
  PutU16(b, 0x1303);
  PutU8(b, 1);
  PutU8(b, 0);
  base::Bytes ks = {0, 36, 0, 0x1d, 0, 32};
  PutBytes(ks, pub);
  base::Bytes e = ext(10, {0, 4, 0, 0x1d, 0, 0x17});
  PutBytes(e, ext(43, {2, 3, 4}));
  PutBytes(e, ext(51, ks));
  PutU16(b, static_cast<std::uint32_t>(e.size()));
  PutBytes(b, e);
  return HandshakeMessage(1, b);
}

struct SH {
  std::uint16_t version = 0x0303;
  base::Bytes random = base::Bytes(32, 0x33);
  base::Bytes sid = base::Bytes(32, 0x22);
  std::uint16_t suite = 0x1301;
  base::Bytes exts;
};

base::Bytes serverHello(const SH& s) {
  base::Bytes b;
  PutU16(b, s.version);
  PutBytes(b, s.random);
  PutU8(b, static_cast<std::uint32_t>(s.sid.size()));
  PutBytes(b, s.sid);
  PutU16(b, s.suite);
  PutU8(b, 0);
  PutU16(b, static_cast<std::uint32_t>(s.exts.size()));
  PutBytes(b, s.exts);
  base::Bytes m = HandshakeMessage(2, b);
  base::Bytes rec = {22, 3, 3};
  PutU16(rec, static_cast<std::uint32_t>(m.size()));
  PutBytes(rec, m);
  return rec;
}

base::Bytes goodExts(const crypto::Key& serverPub) {
  base::Bytes ks = {0, 0x1d, 0, 32};
  PutBytes(ks, serverPub);
  base::Bytes e = ext(43, {3, 4});
  PutBytes(e, ext(51, ks));
  return e;
}

TEST(TLSClient, ServerHelloFaults) {
  const crypto::KeyPair client = fixedPair(1), server = fixedPair(101);
  struct Case {
    const char* name;
    std::function<base::Bytes()> records;
    std::string want;
    std::uint8_t alert;  // the description of the alert the client sends; 0: none
  } cases[] = {
      {"session ID not echoed", [&] { SH s; s.sid = base::Bytes(32, 0); s.exts = goodExts(server.Public); return serverHello(s); },
       "reality: server did not echo the session ID", 47},
      {"suite not offered", [&] { SH s; s.suite = 0x1302; s.exts = goodExts(server.Public); return serverHello(s); },
       "reality: server chose cipher suite 0x1302", 47},
      {"TLS 1.2", [&] { SH s; return serverHello(s); }, "reality: server does not speak TLS 1.3", 70},
      {"group without a share", [&] {
         SH s;
         base::Bytes ks = {0, 0x17, 0, 65, 4};
         ks.resize(4 + 65, 7);
         s.exts = ext(43, {3, 4});
         PutBytes(s.exts, ext(51, ks));
         return serverHello(s); }, "reality: server chose group 0x0017 without a share", 47},
      {"low-order X25519 share", [&] {
         SH s;
         base::Bytes ks = {0, 0x1d, 0, 32};
         ks.resize(4 + 32, 0);
         s.exts = ext(43, {3, 4});
         PutBytes(s.exts, ext(51, ks));
         return serverHello(s); }, "reality: bad key share for group 0x001d", 47},
      {"unexpected extension", [&] { SH s; s.exts = goodExts(server.Public); PutBytes(s.exts, ext(16, {0, 3, 2, 'h', '2'})); return serverHello(s); },
       "reality: unexpected extension 16 in ServerHello", 110},
      {"truncated", [&] { base::Bytes r = serverHello(SH{}); r.back() = 5; return r; },
       "reality: malformed ServerHello", 50},
      {"alert", [] { return base::Bytes{21, 3, 3, 0, 2, 2, 40}; }, "reality: remote error: handshake failure", 0},
      {"application data in the clear", [] { return base::Bytes{23, 3, 3, 0, 1, 0}; },
       "reality: unexpected plaintext record", 10},
      {"oversized record", [] { base::Bytes r = {22, 3, 3, 0x40, 0x01}; r.resize(5 + 0x4001); return r; },
       "reality: record too long", 22},
      {"not TLS", [] { return base::Bytes{'H', 'T', 'T', 'P', '/', '1'}; }, "reality: not a TLS record", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChromeHello s;
    s.message = hello(client.Public);
    s.x25519Private = client.Private;
    Client cl(std::move(s), [](std::span<const base::ByteView>) -> base::Result<Key32> { return Key32{}; });
    base::Bytes out, app;
    ASSERT_FALSE(cl.Start(out));
    out.clear();
    base::Bytes in = c.records();
    auto used = cl.Input(in, out, app);
    ASSERT_FALSE(used.ok());
    EXPECT_EQ(used.error().Message(), c.want);
    EXPECT_EQ(cl.state(), Client::State::kFailed);
    if (c.alert != 0) {
      EXPECT_EQ(out, (base::Bytes{21, 3, 3, 0, 2, 2, c.alert}));
    } else {
      EXPECT_TRUE(out.empty());
    }
    // Once failed, it stays failed.
    EXPECT_EQ(cl.Input(in, out, app).error().Message(), c.want);
  }
}

TEST(TLSClient, RecordLayerRoundTripAndTampering) {
  for (std::uint16_t suite : {kAES128GCMSHA256, kAES256GCMSHA384, kChaCha20Poly1305SHA256}) {
    SCOPED_TRACE(suite);
    const base::Bytes s(HashSize(SuiteHash(suite)), 0x5a);
    RecordCipher a(suite, s), b(suite, s);
    base::Bytes rec;
    const base::Bytes msg = {1, 2, 3, 4, 5};
    a.Seal(ContentType::kApplicationData, msg, rec);
    a.Seal(ContentType::kAlert, base::Bytes{1, 0}, rec);
    // Outer type 23, version 0303, length = content + type byte + tag.
    EXPECT_EQ(rec[0], 23);
    EXPECT_EQ(((rec[3] << 8) | rec[4]), 5 + 1 + 16);
    auto first = b.Open(base::ByteView(rec.data(), 5), std::span<std::uint8_t>(rec.data() + 5, 22));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->type, ContentType::kApplicationData);
    EXPECT_EQ(base::Bytes(first->content.begin(), first->content.end()), msg);
    // The second record opens only with the next sequence number, and a flipped bit fails.
    base::Bytes second(rec.begin() + 27, rec.end());
    base::Bytes bad = second;
    bad[7] ^= 1;
    RecordCipher c(suite, s);
    EXPECT_EQ(b.Open(base::ByteView(bad.data(), 5), std::span<std::uint8_t>(bad.data() + 5, bad.size() - 5)).error().Message(),
              "reality: bad record MAC");
    EXPECT_FALSE(c.Open(base::ByteView(second.data(), 5),
                        std::span<std::uint8_t>(second.data() + 5, second.size() - 5)).ok());
  }
}

}  // namespace
}  // namespace mirvak::transport::reality
