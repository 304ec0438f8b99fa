// Fuzz target: our TLS 1.3 client on what a server sends. The first input byte picks the
// stage: 0 feeds the rest as raw records right after the ClientHello (ServerHello,
// HelloRetryRequest, alerts, the record layer); 1 answers with a valid ServerHello first,
// then seals each piece of the rest (2-byte length, content type, bytes) under the server's
// handshake key, so that EncryptedExtensions, Certificate, CertificateVerify, Finished and
// the handshake reassembly see arbitrary bytes. Everything is deterministic: fixed keys, a
// fixed hello.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/key.h"
#include "transport/reality/cursor.h"
#include "transport/reality/key_schedule.h"
#include "transport/reality/record.h"
#include "transport/reality/tls_client.h"

using namespace mirvak;
using namespace mirvak::transport::reality;

namespace {

crypto::KeyPair fixedPair(std::uint8_t seed) {
  crypto::Key priv{};
  for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(seed + i);
  return *crypto::KeyPairFromPrivate(priv);
}

// A small TLS 1.3 hello: three suites, X25519 with P-256 and P-384 as retry groups, ALPN.
base::Bytes fixedHello(const crypto::Key& pub) {
  base::Bytes b;
  PutU16(b, 0x0303);
  PutBytes(b, base::Bytes(32, 0x11));
  PutU8(b, 32);
  PutBytes(b, base::Bytes(32, 0x22));
  PutU16(b, 6);
  for (std::uint16_t s : {0x1301, 0x1302, 0x1303}) PutU16(b, s);
  PutU8(b, 1);
  PutU8(b, 0);
  base::Bytes e;
  auto ext = [&](std::uint16_t t, const base::Bytes& d) {
    PutU16(e, t);
    PutU16(e, static_cast<std::uint32_t>(d.size()));
    PutBytes(e, d);
  };
  ext(10, {0, 6, 0, 0x1d, 0, 0x17, 0, 0x18});
  ext(16, {0, 3, 2, 'h', '2'});
  ext(43, {2, 3, 4});
  base::Bytes ks = {0, 36, 0, 0x1d, 0, 32};
  PutBytes(ks, pub);
  ext(51, ks);
  PutU16(b, static_cast<std::uint32_t>(e.size()));
  PutBytes(b, e);
  return HandshakeMessage(1, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const crypto::KeyPair client = fixedPair(1);
  static const crypto::KeyPair server = fixedPair(101);
  const base::Bytes hello = fixedHello(client.Public);
  ChromeHello s;
  s.message = hello;
  s.x25519Private = client.Private;
  Client c(std::move(s), [](std::span<const base::ByteView>) -> base::Result<Key32> {
    return Key32{};  // any certificate; the CertificateVerify cannot match this key
  });
  base::Bytes out, app;
  (void)c.Start(out);
  const std::uint8_t mode = data[0] % 2;
  base::Bytes rest(data + 1, data + size);
  if (mode == 0) {
    // In pieces, as a socket would deliver them, keeping unread tails.
    base::Bytes buf;
    for (std::size_t off = 0; off < rest.size(); off += 700) {
      buf.insert(buf.end(), rest.begin() + static_cast<std::ptrdiff_t>(off),
                 rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), off + 700)));
      auto used = c.Input(buf, out, app);
      if (!used) return 0;
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*used));
    }
    return 0;
  }
  // A valid ServerHello, then the rest sealed under the server's handshake key.
  base::Bytes sh;
  PutU16(sh, 0x0303);
  PutBytes(sh, base::Bytes(32, 0x33));
  PutU8(sh, 32);
  PutBytes(sh, base::Bytes(32, 0x22));
  PutU16(sh, 0x1301);
  PutU8(sh, 0);
  base::Bytes exts = {0, 43, 0, 2, 3, 4, 0, 51, 0, 36, 0, 0x1d, 0, 32};
  PutBytes(exts, server.Public);
  PutU16(sh, static_cast<std::uint32_t>(exts.size()));
  PutBytes(sh, exts);
  const base::Bytes shMsg = HandshakeMessage(2, sh);
  base::Bytes rec = {22, 3, 3, static_cast<std::uint8_t>(shMsg.size() >> 8),
                     static_cast<std::uint8_t>(shMsg.size())};
  PutBytes(rec, shMsg);
  if (!c.Input(rec, out, app)) return 0;

  Transcript t;
  t.SetHash(Hash::kSHA256);
  t.Add(hello);
  t.Add(shMsg);
  crypto::Key shared{};
  if (crypto::X25519(server.Private, client.Public, shared)) return 0;
  const base::Bytes zeros(32, 0);
  static const std::uint8_t kEmptySHA256[32] = {
      0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
      0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  const base::Bytes early = HKDFExtract(Hash::kSHA256, {}, zeros);
  const base::Bytes derived = DeriveSecret(Hash::kSHA256, early, "derived", kEmptySHA256);
  const base::Bytes hs = HKDFExtract(Hash::kSHA256, derived, shared);
  RecordCipher seal(0x1301, DeriveSecret(Hash::kSHA256, hs, "s hs traffic", t.Current()));
  Cursor cur(rest);
  while (!cur.empty()) {
    const std::uint16_t n = cur.U16();
    const std::uint8_t type = cur.U8();
    const base::ByteView piece = cur.Bytes(std::min<std::size_t>(n, kMaxPlaintext));
    if (cur.failed()) break;
    base::Bytes r;
    seal.Seal(static_cast<ContentType>(type), piece, r);
    auto used = c.Input(r, out, app);
    if (!used) break;
  }
  return 0;
}
