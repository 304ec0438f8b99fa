#include "transport/reality/client_hello.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "base/rand.h"
#include "base/strconv.h"
#include "crypto/mlkem.h"

namespace mirvak::transport::reality {
namespace {

// Extension code points.
constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtStatusRequest = 5;
constexpr std::uint16_t kExtSupportedGroups = 10;
constexpr std::uint16_t kExtECPointFormats = 11;
constexpr std::uint16_t kExtSignatureAlgorithms = 13;
constexpr std::uint16_t kExtALPN = 16;
constexpr std::uint16_t kExtSCT = 18;
constexpr std::uint16_t kExtExtendedMasterSecret = 23;
constexpr std::uint16_t kExtCompressCertificate = 27;
constexpr std::uint16_t kExtSessionTicket = 35;
constexpr std::uint16_t kExtSupportedVersions = 43;
constexpr std::uint16_t kExtCookie = 44;
constexpr std::uint16_t kExtPSKModes = 45;
constexpr std::uint16_t kExtKeyShare = 51;
constexpr std::uint16_t kExtALPS = 17613;
constexpr std::uint16_t kExtECH = 65037;
constexpr std::uint16_t kExtRenegotiationInfo = 65281;

// The extensions that are shuffled, server_name aside (it is added when a name is sent).
// The cookie takes part in the order but is only written on a second hello.
constexpr std::uint16_t kShuffled[] = {
    kExtExtendedMasterSecret,
    kExtRenegotiationInfo,
    kExtSupportedGroups,
    kExtECPointFormats,
    kExtSessionTicket,
    kExtALPN,
    kExtStatusRequest,
    kExtSignatureAlgorithms,
    kExtSCT,
    kExtKeyShare,
    kExtPSKModes,
    kExtSupportedVersions,
    kExtCompressCertificate,
    kExtALPS,
    kExtECH,
    kExtCookie,
};

// TLS 1.3 suites first (AES-GCM before ChaCha20, as on a CPU with AES instructions), then the
// TLS 1.2 ECDHE suites, then the plain RSA ones; a GREASE suite leads.
constexpr std::uint16_t kCipherSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                           0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                           0xc014, 0x009c, 0x009d, 0x002f, 0x0035};

// ecdsa_secp256r1_sha256, rsa_pss_rsae_sha256, rsa_pkcs1_sha256, ecdsa_secp384r1_sha384,
// rsa_pss_rsae_sha384, rsa_pkcs1_sha384, rsa_pss_rsae_sha512, rsa_pkcs1_sha512.
constexpr std::uint16_t kSignatureAlgorithms[] = {0x0403, 0x0804, 0x0401, 0x0503,
                                                  0x0805, 0x0501, 0x0806, 0x0601};

constexpr std::size_t kMaxHostName = 253;

// Appends big-endian integers and length-prefixed blocks to a byte vector.
class builder {
 public:
  explicit builder(base::Bytes& out) : out_(out) {}
  void u8(std::uint32_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void bytes(base::ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Starts a block whose length prefix of `width` bytes is filled in by end().
  std::size_t begin(int width) {
    const std::size_t at = out_.size();
    out_.resize(at + static_cast<std::size_t>(width));
    return at;
  }
  // Fills the prefix; false when the block is too long for it.
  [[nodiscard]] bool end(std::size_t at, int width) {
    const std::size_t len = out_.size() - at - static_cast<std::size_t>(width);
    if (len >> (8 * width) != 0) return false;
    for (int i = 0; i < width; i++) {
      out_[at + static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(len >> (8 * (width - 1 - i)));
    }
    return true;
  }

 private:
  base::Bytes& out_;
};

// One key_share entry.
struct share {
  std::uint16_t group;
  base::ByteView keyExchange;
};

// Everything one encoding of the hello needs.
struct helloInput {
  const ChromeHelloShape& shape;
  base::ByteView random;     // 32 bytes
  base::ByteView sessionId;  // 32 bytes
  std::vector<share> shares;
  base::ByteView cookie;  // empty on a first hello
};

// Writes the body of extension `type`.
void writeExtensionBody(builder& b, std::uint16_t type, const helloInput& in) {
  const ChromeHelloShape& s = in.shape;
  switch (type) {
    case kExtServerName: {
      const std::size_t list = b.begin(2);
      b.u8(0);  // host_name
      b.u16(static_cast<std::uint32_t>(s.serverName.size()));
      b.bytes(base::AsBytes(s.serverName));
      (void)b.end(list, 2);  // at most 253 + 3 bytes
      break;
    }
    case kExtStatusRequest:  // OCSP, no responder IDs, no extensions
      b.u8(1);
      b.u16(0);
      b.u16(0);
      break;
    case kExtSupportedGroups:
      b.u16(10);
      for (std::uint16_t g :
           {s.greaseGroup, kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384}) {
        b.u16(g);
      }
      break;
    case kExtECPointFormats:
      b.u8(1);
      b.u8(0);  // uncompressed
      break;
    case kExtSignatureAlgorithms:
      b.u16(sizeof kSignatureAlgorithms);
      for (std::uint16_t a : kSignatureAlgorithms) b.u16(a);
      break;
    case kExtALPN:
      b.u16(12);
      b.u8(2);
      b.bytes(base::AsBytes("h2"));
      b.u8(8);
      b.bytes(base::AsBytes("http/1.1"));
      break;
    case kExtALPS:
      b.u16(3);
      b.u8(2);
      b.bytes(base::AsBytes("h2"));
      break;
    case kExtKeyShare: {
      const std::size_t list = b.begin(2);
      for (const share& e : in.shares) {
        b.u16(e.group);
        b.u16(static_cast<std::uint32_t>(e.keyExchange.size()));
        b.bytes(e.keyExchange);
      }
      (void)b.end(list, 2);  // shares are of fixed, small sizes
      break;
    }
    case kExtPSKModes:
      b.u8(1);
      b.u8(1);  // psk_dhe_ke
      break;
    case kExtSupportedVersions:
      b.u8(6);
      b.u16(s.greaseVersion);
      b.u16(0x0304);
      b.u16(0x0303);
      break;
    case kExtCompressCertificate:
      b.u8(2);
      b.u16(2);  // brotli
      break;
    case kExtRenegotiationInfo:
      b.u8(0);
      break;
    case kExtECH:
      b.bytes(s.echGrease);
      break;
    case kExtCookie:
      b.u16(static_cast<std::uint32_t>(in.cookie.size()));
      b.bytes(in.cookie);
      break;
    default:  // extended_master_secret, session_ticket, signed_certificate_timestamp: empty
      break;
  }
}

// Encodes the whole handshake message; false when it does not fit (only a huge cookie).
bool encodeHello(const helloInput& in, base::Bytes& out) {
  out.clear();
  out.reserve(1900);
  builder b(out);
  b.u8(1);  // client_hello
  const std::size_t body = b.begin(3);
  b.u16(0x0303);
  b.bytes(in.random);
  b.u8(32);
  b.bytes(in.sessionId);
  b.u16(2 * (1 + std::size(kCipherSuites)));
  b.u16(in.shape.greaseCipher);
  for (std::uint16_t c : kCipherSuites) b.u16(c);
  b.u8(1);
  b.u8(0);  // null compression

  const std::size_t extensions = b.begin(2);
  b.u16(in.shape.greaseExtension1);
  b.u16(0);
  for (std::uint16_t type : in.shape.extensionOrder) {
    if (type == kExtCookie && in.cookie.empty()) continue;
    b.u16(type);
    const std::size_t ext = b.begin(2);
    writeExtensionBody(b, type, in);
    if (!b.end(ext, 2)) return false;
  }
  b.u16(in.shape.greaseExtension2);
  b.u16(1);
  b.u8(0);
  if (!b.end(extensions, 2)) return false;
  return b.end(body, 3);
}

bool isIPLiteral(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;  // inet_pton would stop there
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The host name as sent (one trailing dot dropped), or an error for a name that no browser
// would send.
base::Result<std::string> hostNameOf(std::string_view sni) {
  const base::Error bad =
      base::Error::New(fmt::format("reality: invalid server name {}", base::Quote(sni)));
  std::string_view name = sni;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxHostName) return bad;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return bad;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return bad;
  }
  return std::string(name);
}

// Draws from the given source, or from the system's secure random source.
void draw(const crypto::RandomSource& random, base::MutableByteView out) {
  if (random) {
    random(out);
  } else {
    base::SecureRandom(out);
  }
}

// A uniform index below n from 8 random bytes (the bias, n / 2^64, is negligible).
std::size_t uniformBelow(const crypto::RandomSource& random, std::size_t n) {
  std::uint8_t b[8];
  draw(random, b);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return static_cast<std::size_t>(v % n);
}

}  // namespace

namespace detail {
Grease GreaseFromSeed(const std::array<std::uint8_t, 6>& seed) {
  auto value = [](std::uint8_t s) {
    const std::uint16_t v = static_cast<std::uint16_t>((s & 0xf0) | 0x0a);
    return static_cast<std::uint16_t>(v << 8 | v);
  };
  Grease g{value(seed[0]), value(seed[1]), value(seed[2]), value(seed[3]), value(seed[4]), seed[5]};
  if (g.extension2 == g.extension1) g.extension2 ^= 0x1010;
  return g;
}
}  // namespace detail

ChromeHello::~ChromeHello() {
  OPENSSL_cleanse(x25519Private.data(), x25519Private.size());
  OPENSSL_cleanse(hybridX25519Private.data(), hybridX25519Private.size());
  OPENSSL_cleanse(mlkemDecapsulationKey.data(), mlkemDecapsulationKey.size());
}

base::Result<ChromeHello> BuildChromeHello(std::string_view sni) {
  return BuildChromeHello(sni, {});
}

base::Result<ChromeHello> BuildChromeHello(std::string_view sni,
                                           const crypto::RandomSource& random) {
  ChromeHello h;
  ChromeHelloShape& s = h.shape;
  if (!isIPLiteral(sni)) {
    base::Result<std::string> name = hostNameOf(sni);
    if (!name) return name.error();
    s.serverName = std::move(*name);
  }

  draw(random, h.random);
  std::array<std::uint8_t, 6> seed;
  draw(random, seed);
  const detail::Grease g = detail::GreaseFromSeed(seed);
  s.greaseCipher = g.cipher;
  s.greaseGroup = g.group;
  s.greaseExtension1 = g.extension1;
  s.greaseExtension2 = g.extension2;
  s.greaseVersion = g.version;

  // The order: a uniform permutation (Fisher-Yates) of the shuffled extensions.
  if (!s.serverName.empty()) s.extensionOrder.push_back(kExtServerName);
  s.extensionOrder.insert(s.extensionOrder.end(), std::begin(kShuffled), std::end(kShuffled));
  for (std::size_t i = s.extensionOrder.size() - 1; i > 0; i--) {
    std::swap(s.extensionOrder[i], s.extensionOrder[uniformBelow(random, i + 1)]);
  }

  // Key shares: X25519MLKEM768 (encapsulation key, then its own X25519 key) and X25519.
  base::Result<crypto::KeyPair> x25519 = crypto::GenerateKeyPair(random);
  if (!x25519) return x25519.error();
  h.x25519Private = x25519->Private;
  h.x25519Public = x25519->Public;
  OPENSSL_cleanse(x25519->Private.data(), x25519->Private.size());
  base::Result<crypto::KeyPair> hybrid = crypto::GenerateKeyPair(random);
  if (!hybrid) return hybrid.error();
  h.hybridX25519Private = hybrid->Private;
  h.hybridX25519Public = hybrid->Public;
  OPENSSL_cleanse(hybrid->Private.data(), hybrid->Private.size());
  const crypto::MLKEM768KeyPair mlkem = crypto::MLKEM768GenerateKey(random);
  h.mlkemDecapsulationKey.assign(mlkem.decapsulationKey.begin(), mlkem.decapsulationKey.end());
  base::Bytes hybridShare(mlkem.encapsulationKey.begin(), mlkem.encapsulationKey.end());
  hybridShare.insert(hybridShare.end(), h.hybridX25519Public.begin(), h.hybridX25519Public.end());
  assert(hybridShare.size() == kHybridClientShareSize);

  // GREASE ECH: outer hello, HKDF-SHA256, AES-128-GCM, a random config ID, a fresh X25519
  // key as the encapsulated key, and 144, 176, 208 or 240 random payload bytes.
  base::Result<crypto::KeyPair> echKey = crypto::GenerateKeyPair(random);
  if (!echKey) return echKey.error();
  OPENSSL_cleanse(echKey->Private.data(), echKey->Private.size());
  std::uint8_t sizeSeed[1];
  draw(random, sizeSeed);
  const std::size_t payload = 32 * (4 + (sizeSeed[0] & 3u)) + 16;
  {
    builder b(s.echGrease);
    b.u8(0);        // outer
    b.u16(0x0001);  // HKDF-SHA256
    b.u16(0x0001);  // AES-128-GCM
    b.u8(g.echConfigId);
    b.u16(32);
    b.bytes(echKey->Public);
    b.u16(static_cast<std::uint32_t>(payload));
    const std::size_t at = s.echGrease.size();
    s.echGrease.resize(at + payload);
    draw(random, base::MutableByteView(s.echGrease).subspan(at));
  }

  const std::uint8_t greaseShare[1] = {0};
  const std::array<std::uint8_t, 32> zeroSessionId{};
  const helloInput in{s,
                      h.random,
                      zeroSessionId,
                      {{s.greaseGroup, greaseShare},
                       {kGroupX25519MLKEM768, hybridShare},
                       {kGroupX25519, h.x25519Public}},
                      {}};
  if (!encodeHello(in, h.message)) return base::Error::New("reality: ClientHello too long");
  h.sessionIdOffset = kHelloSessionIdOffset;
  return h;
}

base::Result<std::vector<std::uint8_t>> BuildChromeHelloRetry(const ChromeHello& first,
                                                              std::uint16_t group,
                                                              base::ByteView keyExchange,
                                                              base::ByteView cookie) {
  std::size_t want = 0;
  if (group == kGroupP256) want = 65;
  if (group == kGroupP384) want = 97;
  if (want == 0) return base::Error::New("reality: retry for a group that was not offered");
  if (keyExchange.size() != want) {
    return base::Error::New("reality: bad key share for the retry group");
  }
  if (first.message.size() < kHelloSessionIdOffset + 32) {
    return base::Error::New("reality: unexpected ClientHello layout");
  }
  const helloInput in{first.shape,
                      first.random,
                      base::ByteView(first.message).subspan(kHelloSessionIdOffset, 32),
                      {{group, keyExchange}},
                      cookie};
  std::vector<std::uint8_t> out;
  if (!encodeHello(in, out)) return base::Error::New("reality: cookie too long");
  return out;
}

base::Error KeyShareSecret(const ChromeHello& hello, std::uint16_t group,
                           base::ByteView serverShare, base::Bytes& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
  const base::Error badShare = base::Error::New("reality: bad key share");
  const crypto::Key* privateKey = nullptr;
  base::ByteView x25519Share;
  if (group == kGroupX25519MLKEM768) {
    if (serverShare.size() != kHybridServerShareSize) return badShare;
    privateKey = &hello.hybridX25519Private;
    x25519Share = serverShare.subspan(crypto::kMLKEM768CiphertextSize);
  } else if (group == kGroupX25519) {
    if (serverShare.size() != crypto::kKeySize) return badShare;
    privateKey = &hello.x25519Private;
    x25519Share = serverShare;
  } else {
    return base::Error::New("reality: server chose a group that was not offered");
  }

  secret.reserve(64);  // no reallocation leaves a copy of the secret behind
  crypto::Key peer;
  std::copy(x25519Share.begin(), x25519Share.end(), peer.begin());
  crypto::Key shared{};
  if (crypto::X25519(*privateKey, peer, shared)) return badShare;  // refused or all zero
  if (group == kGroupX25519MLKEM768) {
    crypto::MLKEM768SharedSecret kem{};
    if (base::Error err = crypto::MLKEM768Decapsulate(
            hello.mlkemDecapsulationKey, serverShare.first(crypto::kMLKEM768CiphertextSize), kem)) {
      OPENSSL_cleanse(shared.data(), shared.size());
      return err;  // only a hello without its decapsulation key
    }
    secret.assign(kem.begin(), kem.end());
    OPENSSL_cleanse(kem.data(), kem.size());
  }
  secret.insert(secret.end(), shared.begin(), shared.end());
  OPENSSL_cleanse(shared.data(), shared.size());
  return {};
}

}  // namespace mirvak::transport::reality
