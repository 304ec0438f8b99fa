#include "token/token.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/codec.h"
#include "token/fields.h"
#include "token/primitives.h"
#include "token/verify.h"

namespace mirvak::token {

using base::Error;
using base::Result;

namespace internal {

namespace {

constexpr std::size_t kTokenMin = 1 + 32 + kAeadTagLen + kSignatureLen;  // 113
constexpr std::size_t kTokenMax = 2900;
constexpr std::uint8_t kTokenVersion = 1;
// Domain labels; the terminating zero byte is part of each.
constexpr std::string_view kTokenLabel{"mirvak token v1\0", 16};
constexpr std::string_view kCertLabel{"mirvak directory cert v1\0", 25};
constexpr std::string_view kAccessLabel{"mirvak access key v1\0", 21};
constexpr std::string_view kTokenKeyInfo = "mirvak token key";

std::string text(ByteView v) { return std::string(base::AsText(v)); }

Error decodeEndpoint(ByteView seq, rawEndpoint& ep) {
  return walkFields(seq, [&](std::uint8_t tag, ByteView value) -> Error {
    switch (tag) {
      case 1:
        ep.addr = text(value);
        break;
      case 2:
        ep.transports = text(value);
        break;
      case 3: {
        auto n = readNumber(value);
        if (!n) return n.error();
        ep.udpPort = *n;
        break;
      }
      case 4:
        ep.realityPub = Bytes(value.begin(), value.end());
        break;
      case 5:
        ep.snis.push_back(text(value));
        break;
      case 6:
        ep.shortID.assign(value.begin(), value.end());
        break;
      default:
        break;  // unknown tags are skipped
    }
    return {};
  });
}

Key32 toKey(const Bytes& b) {
  Key32 k{};
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

}  // namespace

Error truncatedField() { return Error::New("token: truncated field"); }

Result<std::uint64_t> readNumber(ByteView value) {
  std::size_t used = 0;
  const std::optional<std::uint64_t> n = base::ReadUvarint(value, used);
  if (!n || used != value.size()) return Error::New("token: bad number");
  return *n;
}

Result<Token> decodeBody(ByteView body, bool access, rawBody* rawOut) {
  rawBody raw;
  // The access secret leaves no copy behind on the failure paths (on success it has been
  // moved out).
  Wiped wipeSecret(raw.secret);
  Error walked = walkFields(body, [&](std::uint8_t tag, ByteView value) -> Error {
    switch (tag) {
      case 1:
      case 2: {
        auto n = readNumber(value);
        if (!n) return n.error();
        (tag == 1 ? raw.serial : raw.expiry) = *n;
        break;
      }
      case 3:
        raw.serverPub = Bytes(value.begin(), value.end());
        break;
      case 4:
        raw.logPub = Bytes(value.begin(), value.end());
        break;
      case 5: {
        rawEndpoint ep;
        if (Error e = decodeEndpoint(value, ep)) return e;
        raw.endpoints.push_back(std::move(ep));
        break;
      }
      case 6:
        raw.cert = Bytes(value.begin(), value.end());
        break;
      case 7:
        if (access) raw.subscription = text(value);
        break;
      case 8:
        if (access) raw.secret.assign(value.begin(), value.end());
        break;
      default:
        break;
    }
    return {};
  });
  if (walked) return walked;
  if (raw.expiry > kMaxExpiry) return Error::New("token: bad expiry");
  if (raw.serial == 0) return Error::New("token: serial must be above 0");
  if (raw.expiry == 0) return Error::New("token: no expiry");
  if (!raw.serverPub || raw.serverPub->size() != 32) {
    return Error::New("token: server key must be 32 bytes");
  }
  if (raw.logPub && raw.logPub->size() != 32) return Error::New("token: log key must be 32 bytes");
  if (raw.endpoints.empty()) return Error::New("token: no endpoints");
  for (const rawEndpoint& ep : raw.endpoints) {
    if (ep.addr.empty()) return Error::New("token: endpoint without an address");
    if (ep.realityPub && ep.realityPub->size() != 32) {
      return Error::New("token: Reality key must be 32 bytes");
    }
    if (ep.shortID.size() > 8) return Error::New("token: short ID is at most 8 bytes");
    if (ep.udpPort > 65535) return Error::New("token: bad UDP port");
  }

  Token t;
  t.Serial = raw.serial;
  t.Expiry = WallTime(std::chrono::seconds(static_cast<std::int64_t>(raw.expiry)));
  t.ServerPub = toKey(*raw.serverPub);
  if (raw.logPub) t.LogPub = toKey(*raw.logPub);
  for (const rawEndpoint& ep : raw.endpoints) {
    Endpoint e;
    e.Addr = ep.addr;
    e.Transports = ep.transports;
    e.UDPPort = static_cast<std::uint32_t>(ep.udpPort);
    if (ep.realityPub) e.RealityPub = toKey(*ep.realityPub);
    e.SNIs = ep.snis;
    e.ShortID = ep.shortID;
    t.Endpoints.push_back(std::move(e));
  }
  if (raw.cert) t.Cert = *raw.cert;
  if (rawOut != nullptr) *rawOut = std::move(raw);
  return t;
}

std::optional<ByteView> findCert(ByteView body) {
  std::optional<ByteView> cert;
  // A malformed body is reported by the decoding step; the walk just stops there.
  (void)walkFields(body, [&](std::uint8_t tag, ByteView value) -> Error {
    if (tag == 6) cert = value;
    return {};
  });
  return cert;
}

Error verify(ByteView signedText, ByteView signature, ByteView body, ByteView operatorPub,
             WallTime now) {
  ByteView key = operatorPub;
  Key32 directory{};
  if (std::optional<ByteView> cert = findCert(body)) {
    Result<DirectoryCert> c = OpenCert(*cert, operatorPub, now);
    if (!c) return c.error();
    directory = c->Key;
    key = directory;
  }
  if (!ed25519Verify(key, signedText, signature)) return Error::New("token: bad signature");
  return {};
}

Bytes tokenSignedText(ByteView clientPub, ByteView body) {
  Bytes msg(kTokenLabel.size() + clientPub.size() + body.size());
  auto it = std::copy(kTokenLabel.begin(), kTokenLabel.end(), msg.begin());
  it = std::copy(clientPub.begin(), clientPub.end(), it);
  std::copy(body.begin(), body.end(), it);
  return msg;
}

namespace {
Bytes labelled(std::string_view label, ByteView rest) {
  Bytes msg(label.size() + rest.size());
  std::copy(rest.begin(), rest.end(), std::copy(label.begin(), label.end(), msg.begin()));
  return msg;
}
}  // namespace

Bytes accessSignedText(ByteView body) { return labelled(kAccessLabel, body); }

Bytes certSignedText(ByteView fields) { return labelled(kCertLabel, fields); }

std::optional<Key32> cipherFor(ByteView shared, ByteView oneTimePub, ByteView clientPub) {
  Bytes salt(oneTimePub.begin(), oneTimePub.end());
  salt.insert(salt.end(), clientPub.begin(), clientPub.end());
  return hkdfSha256(shared, salt, kTokenKeyInfo);
}

Result<Key32> x25519Public(ByteView privateKey) {
  if (privateKey.size() != 32) {
    return Error::New(fmt::format("bad scalar length: {}, expected 32", privateKey.size()));
  }
  // The base point u = 9 (RFC 7748 section 4.1).
  Key32 base{};
  base[0] = 9;
  std::optional<Key32> pub = x25519(privateKey, base);
  if (!pub) return Error::New("bad input point: low order point");
  return *pub;
}

bool expired(WallTime now, WallTime expiry) { return now != WallTime{} && now >= expiry; }

Error damaged() { return Error::New(std::string(kErrDamaged)); }

}  // namespace internal

using namespace internal;

Result<Token> Open(ByteView token, ByteView clientPrivate, ByteView operatorPub, WallTime now) {
  if (token.size() < kTokenMin || token.size() > kTokenMax) return damaged();
  if (token[0] != kTokenVersion) {
    return Error::New(fmt::format("token: version {} is not supported", token[0]));
  }
  if (operatorPub.size() != 32) return Error::New("token: operator key must be 32 bytes");
  Result<Key32> clientPub = x25519Public(clientPrivate);
  if (!clientPub) return clientPub.error();
  const ByteView oneTimePub = token.subspan(1, 32);
  std::optional<Key32> shared = x25519(clientPrivate, oneTimePub);
  if (!shared) return damaged();
  Wiped wipeShared(*shared);
  std::optional<Key32> key = cipherFor(*shared, oneTimePub, *clientPub);
  if (!key) return damaged();
  Wiped wipeKey(*key);
  const std::uint8_t zeroNonce[kAeadNonceLen] = {};
  std::optional<Bytes> plain = aeadOpen(*key, zeroNonce, token.first(1), token.subspan(33));
  if (!plain || plain->size() < kSignatureLen) return damaged();

  const ByteView pt(*plain);
  const ByteView body = pt.first(pt.size() - kSignatureLen);
  const ByteView signature = pt.last(kSignatureLen);
  if (Error e = verify(tokenSignedText(*clientPub, body), signature, body, operatorPub, now)) {
    return e;
  }
  Result<Token> t = decodeBody(body, /*access=*/false);
  if (!t) return t.error();
  if (expired(now, t->Expiry)) return Error::New(std::string(kErrExpired));
  return t;
}

Result<DirectoryCert> OpenCert(ByteView cert, ByteView operatorPub, WallTime now) {
  const Error notSigned = Error::New("token: directory cert not signed by the operator");
  if (cert.size() < kSignatureLen || operatorPub.size() != 32) return notSigned;
  const ByteView fields = cert.first(cert.size() - kSignatureLen);
  if (!ed25519Verify(operatorPub, certSignedText(fields), cert.last(kSignatureLen))) {
    return notSigned;
  }
  std::optional<Bytes> key;
  std::uint64_t expiry = 0;
  Error walked = walkFields(fields, [&](std::uint8_t tag, ByteView value) -> Error {
    if (tag == 1) key = Bytes(value.begin(), value.end());
    if (tag == 2) {
      auto n = readNumber(value);
      if (!n) return n.error();
      expiry = *n;
    }
    return {};
  });
  if (walked || !key || key->size() != 32 || expiry == 0 || expiry > kMaxExpiry) return notSigned;
  DirectoryCert c;
  std::copy(key->begin(), key->end(), c.Key.begin());
  c.Expiry = WallTime(std::chrono::seconds(static_cast<std::int64_t>(expiry)));
  if (expired(now, c.Expiry)) return Error::New("token: directory cert expired");
  return c;
}

Result<Key32> DecodeKeyText(std::string_view text) {
  Result<Bytes> raw = base::Base64URLDecode(text);
  if (!raw) return raw.error();
  Wiped wipe(*raw);
  if (raw->size() != 32) {
    return Error::New(fmt::format("key must be 32 bytes, got {}", raw->size()));
  }
  Key32 k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

}  // namespace mirvak::token
