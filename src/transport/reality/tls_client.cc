#include "transport/reality/tls_client.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "crypto/key.h"
#include "transport/reality/cursor.h"

namespace mirvak::transport::reality {

namespace {

// Largest handshake message accepted (a long certificate chain fits many times over).
constexpr std::size_t kMaxHandshakeMessage = 1 << 18;
// Write records under one key before the client moves to the next (AES-GCM's limit is
// 2^24.5 records, RFC 8446 section 5.5).
constexpr std::uint64_t kKeyUpdateAfter = std::uint64_t{1} << 24;

constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtSupportedGroups = 10;
constexpr std::uint16_t kExtALPN = 16;
constexpr std::uint16_t kExtPreSharedKey = 41;
constexpr std::uint16_t kExtSupportedVersions = 43;
constexpr std::uint16_t kExtCookie = 44;
constexpr std::uint16_t kExtKeyShare = 51;
constexpr std::uint16_t kTLS13 = 0x0304;

// SHA-256 of "HelloRetryRequest": the ServerHello random that marks a retry request.
constexpr std::uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

const std::uint8_t kChangeCipherSpec[6] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};

base::Bytes emptyHash(Hash h) {
  base::Bytes out(HashSize(h));
  unsigned int n = 0;
  EVP_Digest(nullptr, 0, out.data(), &n, HashMD(h), nullptr);
  return out;
}

// Plaintext records of one content type, split at the record size.
void plainRecords(ContentType type, std::uint16_t version, base::ByteView data, base::Bytes& out) {
  std::size_t off = 0;
  do {
    const std::size_t n = std::min(kMaxPlaintext, data.size() - off);
    PutU8(out, static_cast<std::uint8_t>(type));
    PutU16(out, version);
    PutU16(out, static_cast<std::uint32_t>(n));
    PutBytes(out, data.subspan(off, n));
    off += n;
  } while (off < data.size());
}

struct ParsedExtension {
  std::uint16_t type;
  base::ByteView data;
};

// The extensions of a hello or of EncryptedExtensions; false when malformed or when one
// type appears twice.
bool parseExtensions(base::ByteView block, std::vector<ParsedExtension>& out) {
  Cursor c(block);
  while (!c.empty()) {
    const std::uint16_t type = c.U16();
    const base::ByteView data = c.Vec16();
    if (c.failed()) return false;
    for (const auto& e : out) {
      if (e.type == type) return false;
    }
    out.push_back({type, data});
  }
  return true;
}

bool verifyEd25519(const Key32& key, base::ByteView message, base::ByteView signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

const char* groupName(std::uint16_t group) { return group == kGroupP384 ? "P-384" : "P-256"; }

}  // namespace

// What the client offered, read back from its own hello.
struct Client::Offer {
  base::ByteView body;  // of hello_.message
  base::Bytes sessionID;
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> groups;       // supported_groups
  std::vector<std::uint16_t> shareGroups;  // groups with a key share in the last hello
  std::vector<std::string> alpn;
  std::vector<ParsedExtension> extensions;
};

std::string AlertText(std::uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 46: return "certificate unknown";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return fmt::format("alert({})", d);
  }
}

Client::Client(ChromeHello hello, CertificateCheck check)
    : hello_(std::move(hello)), check_(std::move(check)) {}

Client::~Client() {
  for (base::Bytes* s : {&handshakeSecret_, &clientHS_, &serverHS_, &clientAP_, &serverAP_}) {
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  }
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ecKey_));
}

base::Error Client::fail(Alert alert, base::Error err, base::Bytes& out) {
  if (state_ != State::kFailed) {
    sendAlert(alert, out);
    state_ = State::kFailed;
    failed_ = err;
  }
  return failed_;
}

base::Error Client::fail(Alert alert, std::string_view text, base::Bytes& out) {
  return fail(alert, base::Error::New(std::string(text)), out);
}

void Client::sendAlert(Alert alert, base::Bytes& out) {
  const std::uint8_t level = alert == Alert::kCloseNotify || alert == Alert::kUserCanceled ? 1 : 2;
  const std::uint8_t body[2] = {level, static_cast<std::uint8_t>(alert)};
  if (write_) {
    write_->Seal(ContentType::kAlert, body, out);
  } else {
    plainRecords(ContentType::kAlert, 0x0303, body, out);
  }
}

void Client::sendHandshake(base::ByteView message, base::Bytes& out) {
  for (std::size_t off = 0; off < message.size(); off += kMaxPlaintext) {
    write_->Seal(ContentType::kHandshake,
                 message.subspan(off, std::min(kMaxPlaintext, message.size() - off)), out);
  }
}

base::Error Client::Start(base::Bytes& out) {
  if (state_ != State::kStart) return base::Error::New("reality: handshake already started");
  auto layout = base::Error::New("reality: unexpected ClientHello layout");
  const base::Bytes& m = hello_.message;
  if (m.size() < 4 || m[0] != 1 || ((std::size_t{m[1]} << 16) | (m[2] << 8) | m[3]) != m.size() - 4) {
    return layout;
  }
  offer_ = std::make_unique<Offer>();
  Offer& o = *offer_;
  o.body = base::ByteView(m).subspan(4);
  Cursor c(o.body);
  c.U16();
  c.Bytes(32);
  const base::ByteView sid = c.Vec8();
  Cursor suites(c.Vec16());
  c.Vec8();
  const base::ByteView exts = c.Vec16();
  if (!c.done() || !parseExtensions(exts, o.extensions)) return layout;
  o.sessionID.assign(sid.begin(), sid.end());
  while (!suites.empty()) o.suites.push_back(suites.U16());
  bool tls13 = false;
  for (const auto& e : o.extensions) {
    Cursor d(e.data);
    if (e.type == kExtSupportedGroups) {
      Cursor l(d.Vec16());
      while (!l.empty()) o.groups.push_back(l.U16());
    } else if (e.type == kExtKeyShare) {
      Cursor l(d.Vec16());
      while (!l.empty()) {
        o.shareGroups.push_back(l.U16());
        l.Vec16();
      }
    } else if (e.type == kExtSupportedVersions) {
      Cursor l(d.Vec8());
      while (!l.empty()) tls13 |= l.U16() == kTLS13;
    } else if (e.type == kExtALPN) {
      Cursor l(d.Vec16());
      while (!l.empty()) {
        const base::ByteView p = l.Vec8();
        o.alpn.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
      }
    }
  }
  if (!tls13) return layout;
  transcript_.Add(m);
  plainRecords(ContentType::kHandshake, 0x0301, m, out);
  state_ = State::kWaitServerHello;
  return {};
}

base::Result<std::size_t> Client::Input(std::span<std::uint8_t> in, base::Bytes& out,
                                        base::Bytes& app) {
  if (state_ == State::kFailed) return failed_;
  if (state_ == State::kStart) return base::Error::New("reality: handshake not started");
  std::size_t pos = 0;
  while (!peerClosed_ && in.size() - pos >= kRecordHeaderSize) {
    std::uint8_t* hdr = in.data() + pos;
    const auto type = static_cast<ContentType>(hdr[0]);
    const std::size_t len = (std::size_t{hdr[3]} << 8) | hdr[4];
    if (hdr[1] != 0x03) return fail(Alert::kDecodeError, "reality: not a TLS record", out);
    if (len > kMaxCiphertext || (!read_ && len > kMaxPlaintext)) {
      return fail(Alert::kRecordOverflow, "reality: record too long", out);
    }
    if (in.size() - pos - kRecordHeaderSize < len) break;
    std::span<std::uint8_t> body(hdr + kRecordHeaderSize, len);
    pos += kRecordHeaderSize + len;
    if (type == ContentType::kChangeCipherSpec) {
      // Middlebox compatibility: one byte 01, ignored, and only while handshaking.
      if (len == 1 && body[0] == 1 && state_ != State::kConnected &&
          state_ != State::kWaitServerHello) {
        continue;
      }
      if (len == 1 && body[0] == 1 && state_ == State::kWaitServerHello && hrr_) continue;
      return fail(Alert::kUnexpectedMessage, "reality: unexpected ChangeCipherSpec", out);
    }
    base::Error err;
    if (!read_) {
      if (type != ContentType::kHandshake && type != ContentType::kAlert) {
        return fail(Alert::kUnexpectedMessage, "reality: unexpected plaintext record", out);
      }
      err = onRecord(type, body, out, app);
    } else {
      if (type != ContentType::kApplicationData) {
        return fail(Alert::kUnexpectedMessage, "reality: unexpected plaintext record", out);
      }
      auto opened = read_->Open(base::ByteView(hdr, kRecordHeaderSize), body);
      if (!opened) return fail(Alert::kBadRecordMAC, opened.error(), out);
      if (opened->content.size() > kMaxPlaintext) {
        return fail(Alert::kRecordOverflow, "reality: record too long", out);
      }
      err = onRecord(opened->type, opened->content, out, app);
    }
    if (err) return err;
  }
  return pos;
}

base::Error Client::onRecord(ContentType type, std::span<std::uint8_t> content, base::Bytes& out,
                             base::Bytes& app) {
  if (!hs_.empty() && type != ContentType::kHandshake) {
    return fail(Alert::kUnexpectedMessage, "reality: handshake message interrupted", out);
  }
  switch (type) {
    case ContentType::kAlert: {
      if (content.size() != 2) return fail(Alert::kDecodeError, "reality: malformed alert", out);
      const std::uint8_t level = content[0], desc = content[1];
      if (desc == static_cast<std::uint8_t>(Alert::kCloseNotify)) {
        peerClosed_ = true;
        return {};
      }
      if (desc == static_cast<std::uint8_t>(Alert::kUserCanceled) && level == 1) return {};
      state_ = State::kFailed;
      failed_ = base::Error::New("reality: remote error: " + AlertText(desc));
      return failed_;
    }
    case ContentType::kHandshake:
      if (content.empty()) return fail(Alert::kUnexpectedMessage, "reality: empty handshake record", out);
      return onHandshakeBytes(content, out);
    case ContentType::kApplicationData:
      if (state_ != State::kConnected) {
        return fail(Alert::kUnexpectedMessage, "reality: application data before the handshake", out);
      }
      app.insert(app.end(), content.begin(), content.end());
      return {};
    default:
      return fail(Alert::kUnexpectedMessage, "reality: unexpected record type", out);
  }
}

base::Error Client::onHandshakeBytes(base::ByteView bytes, base::Bytes& out) {
  hs_.insert(hs_.end(), bytes.begin(), bytes.end());
  std::size_t off = 0;
  base::Error err;
  while (!err && hs_.size() - off >= 4) {
    const std::size_t len =
        (std::size_t{hs_[off + 1]} << 16) | (std::size_t{hs_[off + 2]} << 8) | hs_[off + 3];
    if (len > kMaxHandshakeMessage) {
      return fail(Alert::kDecodeError, "reality: handshake message too long", out);
    }
    if (hs_.size() - off - 4 < len) break;
    const base::Bytes msg(hs_.begin() + static_cast<std::ptrdiff_t>(off),
                          hs_.begin() + static_cast<std::ptrdiff_t>(off + 4 + len));
    off += 4 + len;
    const RecordCipher* reader = read_.get();
    err = onMessage(msg, out);
    // A change of read keys must fall on a record boundary (RFC 8446 section 5.1).
    if (!err && read_.get() != reader && off != hs_.size()) {
      return fail(Alert::kUnexpectedMessage, "reality: handshake data across a key change", out);
    }
  }
  if (err) return err;
  hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(off));
  return {};
}

base::Error Client::onMessage(base::ByteView msg, base::Bytes& out) {
  const auto type = static_cast<HandshakeType>(msg[0]);
  auto unexpected = [&] {
    return fail(Alert::kUnexpectedMessage,
                fmt::format("reality: unexpected handshake message {}", msg[0]), out);
  };
  switch (state_) {
    case State::kWaitServerHello:
      if (type != HandshakeType::kServerHello) return unexpected();
      return stepServerHello(msg, out);
    case State::kWaitEncryptedExtensions:
      if (type != HandshakeType::kEncryptedExtensions) return unexpected();
      return stepEncryptedExtensions(msg, out);
    case State::kWaitCertificate:
      if (type == HandshakeType::kCertificateRequest && !certRequested_) {
        Cursor c(msg.subspan(4));
        const base::ByteView ctx = c.Vec8();
        c.Vec16();
        if (!c.done()) return fail(Alert::kDecodeError, "reality: malformed CertificateRequest", out);
        certRequested_ = true;
        certRequestContext_.assign(ctx.begin(), ctx.end());
        transcript_.Add(msg);
        return {};
      }
      if (type == HandshakeType::kCompressedCertificate) {
        // Not ours: the camouflage server sends its certificate as it is.
        return fail(Alert::kBadCertificate, kNotAuthenticated, out);
      }
      if (type != HandshakeType::kCertificate) return unexpected();
      return stepCertificate(msg, out);
    case State::kWaitCertificateVerify:
      if (type != HandshakeType::kCertificateVerify) return unexpected();
      return stepCertificateVerify(msg, out);
    case State::kWaitFinished:
      if (type != HandshakeType::kFinished) return unexpected();
      return stepFinished(msg, out);
    case State::kConnected:
      return stepPostHandshake(msg, out);
    default:
      return unexpected();
  }
}

base::Error Client::stepServerHello(base::ByteView msg, base::Bytes& out) {
  Cursor c(msg.subspan(4));
  const std::uint16_t version = c.U16();
  const base::ByteView random = c.Bytes(32);
  const base::ByteView sid = c.Vec8();
  const std::uint16_t suite = c.U16();
  const std::uint8_t compression = c.U8();
  const base::ByteView exts = c.Vec16();
  if (!c.done()) return fail(Alert::kDecodeError, "reality: malformed ServerHello", out);
  const Offer& o = *offer_;
  if (!std::equal(sid.begin(), sid.end(), o.sessionID.begin(), o.sessionID.end())) {
    return fail(Alert::kIllegalParameter, "reality: server did not echo the session ID", out);
  }
  if (std::find(o.suites.begin(), o.suites.end(), suite) == o.suites.end() || !KnownSuite(suite) ||
      (hrr_ && suite != suite_)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("reality: server chose cipher suite {:#06x}", suite), out);
  }
  if (compression != 0) return fail(Alert::kIllegalParameter, "reality: server chose compression", out);
  if (std::memcmp(random.data(), kHelloRetryRandom, 32) == 0) {
    if (hrr_) return fail(Alert::kUnexpectedMessage, "reality: second HelloRetryRequest", out);
    return stepHelloRetryRequest(msg, suite, exts, out);
  }
  std::vector<ParsedExtension> list;
  if (!parseExtensions(exts, list)) return fail(Alert::kDecodeError, "reality: malformed ServerHello", out);
  std::optional<std::uint16_t> selected;
  std::optional<std::uint16_t> group;
  base::ByteView share;
  for (const auto& e : list) {
    Cursor d(e.data);
    if (e.type == kExtSupportedVersions) {
      selected = d.U16();
    } else if (e.type == kExtKeyShare) {
      group = d.U16();
      share = d.Vec16();
    } else {
      return fail(Alert::kUnsupportedExtension,
                  fmt::format("reality: unexpected extension {} in ServerHello", e.type), out);
    }
    if (!d.done()) return fail(Alert::kDecodeError, "reality: malformed ServerHello", out);
  }
  if (!selected || version != 0x0303) {
    return fail(Alert::kProtocolVersion, "reality: server does not speak TLS 1.3", out);
  }
  if (*selected != kTLS13) {
    return fail(Alert::kIllegalParameter, "reality: server chose a version not offered", out);
  }
  if (!group) return fail(Alert::kMissingExtension, "reality: ServerHello without a key share", out);
  if (std::find(o.shareGroups.begin(), o.shareGroups.end(), *group) == o.shareGroups.end()) {
    return fail(Alert::kIllegalParameter,
                fmt::format("reality: server chose group {:#06x} without a share", *group), out);
  }
  auto secret = sharedSecret(*group, share);
  if (!secret) return fail(Alert::kIllegalParameter, secret.error(), out);

  suite_ = suite;
  group_ = *group;
  hash_ = SuiteHash(suite);
  if (!transcript_.HasHash()) transcript_.SetHash(hash_);
  transcript_.Add(msg);
  const base::Bytes zeros(HashSize(hash_), 0);
  base::Bytes early = HKDFExtract(hash_, {}, zeros);
  base::Bytes derived = DeriveSecret(hash_, early, "derived", emptyHash(hash_));
  handshakeSecret_ = HKDFExtract(hash_, derived, *secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  OPENSSL_cleanse(early.data(), early.size());
  const base::Bytes th = transcript_.Current();
  clientHS_ = DeriveSecret(hash_, handshakeSecret_, "c hs traffic", th);
  serverHS_ = DeriveSecret(hash_, handshakeSecret_, "s hs traffic", th);
  read_ = std::make_unique<RecordCipher>(suite_, serverHS_);
  write_ = std::make_unique<RecordCipher>(suite_, clientHS_);
  state_ = State::kWaitEncryptedExtensions;
  return {};
}

base::Error Client::stepHelloRetryRequest(base::ByteView msg, std::uint16_t suite,
                                          base::ByteView exts, base::Bytes& out) {
  std::vector<ParsedExtension> list;
  if (!parseExtensions(exts, list)) {
    return fail(Alert::kDecodeError, "reality: malformed HelloRetryRequest", out);
  }
  std::optional<std::uint16_t> selected, group;
  base::ByteView cookie;
  for (const auto& e : list) {
    Cursor d(e.data);
    if (e.type == kExtSupportedVersions) {
      selected = d.U16();
    } else if (e.type == kExtKeyShare) {
      group = d.U16();
    } else if (e.type == kExtCookie) {
      cookie = d.Vec16();
      if (cookie.empty()) return fail(Alert::kDecodeError, "reality: empty cookie", out);
    } else {
      return fail(Alert::kUnsupportedExtension,
                  fmt::format("reality: unexpected extension {} in HelloRetryRequest", e.type),
                  out);
    }
    if (!d.done()) return fail(Alert::kDecodeError, "reality: malformed HelloRetryRequest", out);
  }
  if (selected != kTLS13) {
    return fail(Alert::kProtocolVersion, "reality: server does not speak TLS 1.3", out);
  }
  Offer& o = *offer_;
  // A retry that keeps the group (a cookie alone) would need the first shares again; the
  // browser's retry always names a group, and so must the server's.
  if (!group) {
    return fail(Alert::kIllegalParameter, "reality: HelloRetryRequest without a group", out);
  }
  {
    const bool offered = std::find(o.groups.begin(), o.groups.end(), *group) != o.groups.end();
    const bool shared =
        std::find(o.shareGroups.begin(), o.shareGroups.end(), *group) != o.shareGroups.end();
    if (!offered || shared || (*group != kGroupP256 && *group != kGroupP384)) {
      return fail(Alert::kIllegalParameter,
                  fmt::format("reality: HelloRetryRequest for group {:#06x}", *group), out);
    }
  }
  hrr_ = true;
  suite_ = suite;
  hash_ = SuiteHash(suite);
  transcript_.SetHash(hash_);
  transcript_.ReplaceWithMessageHash();
  transcript_.Add(msg);

  // The second hello is the browser's own: the first one's order, random, session ID,
  // GREASE values and ECH bytes, with the one requested share and the cookie.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", groupName(*group));
  if (key == nullptr) return fail(Alert::kInternalError, "reality: EC key generation failed", out);
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ecKey_));
  ecKey_ = key;
  unsigned char* pub = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
  auto retry = BuildChromeHelloRetry(hello_, *group, base::ByteView(pub, n), cookie);
  OPENSSL_free(pub);
  if (!retry) return fail(Alert::kInternalError, retry.error(), out);
  o.shareGroups = {*group};
  const base::Bytes hello2 = std::move(*retry);
  transcript_.Add(hello2);
  PutBytes(out, kChangeCipherSpec);
  sentCCS_ = true;
  plainRecords(ContentType::kHandshake, 0x0303, hello2, out);
  return {};
}

base::Result<base::Bytes> Client::sharedSecret(std::uint16_t group, base::ByteView share) {
  const auto bad = base::Error::New(fmt::format("reality: bad key share for group {:#06x}", group));
  if (group == kGroupX25519 || group == kGroupX25519MLKEM768) {
    base::Bytes secret;
    if (KeyShareSecret(hello_, group, share, secret)) return bad;
    return secret;
  }
  // P-256 or P-384 after a HelloRetryRequest.
  auto* mine = static_cast<EVP_PKEY*>(ecKey_);
  if (mine == nullptr) return bad;
  const std::size_t want = group == kGroupP384 ? 97 : 65;
  if (share.size() != want || share[0] != 0x04) return bad;
  EVP_PKEY* peer = EVP_PKEY_new();
  base::Bytes s;
  bool ok = peer != nullptr && EVP_PKEY_copy_parameters(peer, mine) == 1 &&
            EVP_PKEY_set1_encoded_public_key(peer, share.data(), share.size()) == 1;
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  std::size_t n = 0;
  ok = ok && ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
       EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, nullptr, &n) == 1;
  if (ok) {
    s.resize(n);
    ok = EVP_PKEY_derive(ctx, s.data(), &n) == 1;
    s.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) return bad;
  return s;
}

base::Error Client::stepEncryptedExtensions(base::ByteView msg, base::Bytes& out) {
  Cursor c(msg.subspan(4));
  const base::ByteView exts = c.Vec16();
  std::vector<ParsedExtension> list;
  if (!c.done() || !parseExtensions(exts, list)) {
    return fail(Alert::kDecodeError, "reality: malformed EncryptedExtensions", out);
  }
  for (const auto& e : list) {
    if (e.type == kExtKeyShare || e.type == kExtSupportedVersions || e.type == kExtPreSharedKey ||
        e.type == kExtCookie) {
      return fail(Alert::kIllegalParameter,
                  fmt::format("reality: extension {} in EncryptedExtensions", e.type), out);
    }
    if (e.type == kExtALPN) {
      Cursor d(e.data);
      Cursor l(d.Vec16());
      const base::ByteView p = l.Vec8();
      std::string proto(reinterpret_cast<const char*>(p.data()), p.size());
      if (!d.done() || !l.done() || p.empty()) {
        return fail(Alert::kDecodeError, "reality: malformed ALPN", out);
      }
      const auto& offered = offer_->alpn;
      if (std::find(offered.begin(), offered.end(), proto) == offered.end()) {
        return fail(Alert::kIllegalParameter, "reality: server chose a protocol not offered", out);
      }
      alpn_ = std::move(proto);
    }
  }
  transcript_.Add(msg);
  state_ = State::kWaitCertificate;
  return {};
}

base::Error Client::stepCertificate(base::ByteView msg, base::Bytes& out) {
  Cursor c(msg.subspan(4));
  const base::ByteView ctx = c.Vec8();
  Cursor list(c.Vec24());
  std::vector<base::ByteView> chain;
  bool emptyEntry = false;
  while (!list.empty()) {
    const base::ByteView cert = list.Vec24();
    list.Vec16();
    emptyEntry |= cert.empty();
    chain.push_back(cert);
  }
  if (!c.done() || list.failed() || !ctx.empty() || emptyEntry) {
    return fail(Alert::kDecodeError, "reality: malformed Certificate", out);
  }
  if (chain.empty()) return fail(Alert::kBadCertificate, "reality: no certificate", out);
  auto key = check_(chain);
  if (!key) return fail(Alert::kBadCertificate, key.error(), out);
  serverKey_ = *key;
  transcript_.Add(msg);
  state_ = State::kWaitCertificateVerify;
  return {};
}

base::Error Client::stepCertificateVerify(base::ByteView msg, base::Bytes& out) {
  Cursor c(msg.subspan(4));
  const std::uint16_t scheme = c.U16();
  const base::ByteView sig = c.Vec16();
  if (!c.done()) return fail(Alert::kDecodeError, "reality: malformed CertificateVerify", out);
  if (scheme != kSchemeEd25519) return fail(Alert::kIllegalParameter, kNotAuthenticated, out);
  // RFC 8446 section 4.4.3: 64 spaces, the context string, a zero byte, the transcript hash.
  static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
  const base::Bytes th = transcript_.Current();
  base::Bytes content(64 + sizeof kContext + th.size(), 0x20);
  std::memcpy(content.data() + 64, kContext, sizeof kContext);  // with its zero byte
  std::memcpy(content.data() + 64 + sizeof kContext, th.data(), th.size());
  if (!verifyEd25519(serverKey_, content, sig)) {
    return fail(Alert::kDecryptError, kNotAuthenticated, out);
  }
  transcript_.Add(msg);
  state_ = State::kWaitFinished;
  return {};
}

base::Error Client::stepFinished(base::ByteView msg, base::Bytes& out) {
  const base::ByteView verify = msg.subspan(4);
  const std::size_t hl = HashSize(hash_);
  base::Bytes key = ExpandLabel(hash_, serverHS_, "finished", {}, hl);
  const base::Bytes want = HMAC(hash_, key, transcript_.Current());
  OPENSSL_cleanse(key.data(), key.size());
  if (verify.size() != hl || CRYPTO_memcmp(verify.data(), want.data(), hl) != 0) {
    return fail(Alert::kDecryptError, kNotAuthenticated, out);
  }
  transcript_.Add(msg);

  const base::Bytes zeros(hl, 0);
  base::Bytes derived = DeriveSecret(hash_, handshakeSecret_, "derived", emptyHash(hash_));
  base::Bytes master = HKDFExtract(hash_, derived, zeros);
  const base::Bytes th = transcript_.Current();
  clientAP_ = DeriveSecret(hash_, master, "c ap traffic", th);
  serverAP_ = DeriveSecret(hash_, master, "s ap traffic", th);
  OPENSSL_cleanse(master.data(), master.size());
  read_ = std::make_unique<RecordCipher>(suite_, serverAP_);

  if (!sentCCS_) {
    PutBytes(out, kChangeCipherSpec);
    sentCCS_ = true;
  }
  if (certRequested_) {
    // No client certificate: an empty list in the request's context.
    base::Bytes body;
    PutU8(body, static_cast<std::uint32_t>(certRequestContext_.size()));
    PutBytes(body, certRequestContext_);
    PutU24(body, 0);
    const base::Bytes cert = HandshakeMessage(static_cast<std::uint8_t>(HandshakeType::kCertificate), body);
    transcript_.Add(cert);
    sendHandshake(cert, out);
  }
  base::Bytes ckey = ExpandLabel(hash_, clientHS_, "finished", {}, hl);
  const base::Bytes fin = HandshakeMessage(static_cast<std::uint8_t>(HandshakeType::kFinished),
                                           HMAC(hash_, ckey, transcript_.Current()));
  OPENSSL_cleanse(ckey.data(), ckey.size());
  sendHandshake(fin, out);
  write_ = std::make_unique<RecordCipher>(suite_, clientAP_);
  for (base::Bytes* s : {&handshakeSecret_, &clientHS_, &serverHS_}) {
    OPENSSL_cleanse(s->data(), s->size());
    s->clear();
  }
  state_ = State::kConnected;
  return {};
}

base::Error Client::stepPostHandshake(base::ByteView msg, base::Bytes& out) {
  const auto type = static_cast<HandshakeType>(msg[0]);
  if (type == HandshakeType::kNewSessionTicket) return {};  // no resumption
  if (type != HandshakeType::kKeyUpdate) {
    return fail(Alert::kUnexpectedMessage,
                fmt::format("reality: unexpected handshake message {}", msg[0]), out);
  }
  if (msg.size() != 5 || msg[4] > 1) return fail(Alert::kDecodeError, "reality: malformed KeyUpdate", out);
  base::Bytes next = ExpandLabel(hash_, serverAP_, "traffic upd", {}, HashSize(hash_));
  OPENSSL_cleanse(serverAP_.data(), serverAP_.size());
  serverAP_ = std::move(next);
  read_ = std::make_unique<RecordCipher>(suite_, serverAP_);
  if (msg[4] == 1 && !writeClosed_) return UpdateKeys(false, out);
  return {};
}

base::Error Client::UpdateKeys(bool requestPeer, base::Bytes& out) {
  if (state_ != State::kConnected) return base::Error::New("reality: handshake not done");
  if (writeClosed_) return kClosedWrite;
  const std::uint8_t body[1] = {static_cast<std::uint8_t>(requestPeer ? 1 : 0)};
  const base::Bytes m = HandshakeMessage(static_cast<std::uint8_t>(HandshakeType::kKeyUpdate), body);
  sendHandshake(m, out);
  base::Bytes next = ExpandLabel(hash_, clientAP_, "traffic upd", {}, HashSize(hash_));
  OPENSSL_cleanse(clientAP_.data(), clientAP_.size());
  clientAP_ = std::move(next);
  write_ = std::make_unique<RecordCipher>(suite_, clientAP_);
  return {};
}

base::Error Client::Write(base::ByteView data, base::Bytes& out) {
  if (state_ == State::kFailed) return failed_;
  if (state_ != State::kConnected) return base::Error::New("reality: handshake not done");
  if (writeClosed_) return kClosedWrite;
  std::size_t off = 0;
  if (data.empty()) return {};
  do {
    if (write_->sequence() >= kKeyUpdateAfter) {
      if (auto err = UpdateKeys(false, out)) return err;
    }
    const std::size_t n = std::min(kMaxPlaintext, data.size() - off);
    write_->Seal(ContentType::kApplicationData, data.subspan(off, n), out);
    off += n;
  } while (off < data.size());
  return {};
}

void Client::CloseWrite(base::Bytes& out) {
  if (writeClosed_ || state_ == State::kFailed || !write_) return;
  writeClosed_ = true;
  sendAlert(Alert::kCloseNotify, out);
}

}  // namespace mirvak::transport::reality
