#include "server/reality_hello.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "transport/reality/cursor.h"

namespace mirvak::server {

namespace {
using transport::reality::Cursor;
using transport::reality::kSessionIDOffset;
using transport::reality::kSessionIDSize;

constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtKeyShare = 51;
constexpr std::uint16_t kGroupX25519 = 0x001d;

const base::Error kMalformed = base::Error::New("reality: malformed ClientHello");
}  // namespace

FirstRecord CheckFirstRecord(base::ByteView b, std::size_t* recordLen) {
  if (!b.empty() && b[0] != 0x16) return FirstRecord::kOther;
  if (b.size() >= 2 && b[1] != 0x03) return FirstRecord::kOther;
  if (b.size() < 5) return FirstRecord::kNeedMore;
  const std::size_t len = (std::size_t{b[3]} << 8) | b[4];
  // A ClientHello record of ours is well over a hundred bytes and within one record.
  if (len < 64 || len > 16384) return FirstRecord::kOther;
  if (b.size() < 5 + len) return FirstRecord::kNeedMore;
  *recordLen = 5 + len;
  return FirstRecord::kComplete;
}

base::Result<ClientHelloView> ParseClientHello(base::ByteView message) {
  ClientHelloView v;
  v.message = message;
  Cursor m(message);
  if (m.U8() != 1) return kMalformed;
  Cursor c(m.Vec24());
  if (!m.done()) return kMalformed;
  c.U16();
  v.random = c.Bytes(32);
  v.sessionID = c.Vec8();
  c.Vec16();  // cipher suites
  c.Vec8();   // compression methods
  Cursor exts(c.Vec16());
  if (!c.done()) return kMalformed;
  std::vector<std::uint16_t> seen;
  while (!exts.empty()) {
    const std::uint16_t type = exts.U16();
    Cursor d(exts.Vec16());
    if (exts.failed() || std::find(seen.begin(), seen.end(), type) != seen.end()) return kMalformed;
    seen.push_back(type);
    if (type == kExtServerName) {
      Cursor list(d.Vec16());
      while (!list.empty()) {
        const std::uint8_t nameType = list.U8();
        const base::ByteView name = list.Vec16();
        if (nameType == 0 && v.serverName.empty()) {
          v.serverName.assign(reinterpret_cast<const char*>(name.data()), name.size());
        }
      }
      if (list.failed() || !d.done()) return kMalformed;
    } else if (type == kExtKeyShare) {
      Cursor list(d.Vec16());
      while (!list.empty()) {
        const std::uint16_t group = list.U16();
        const base::ByteView key = list.Vec16();
        if (group == kGroupX25519 && key.size() == 32 && !v.x25519Share) {
          Key32 k{};
          std::copy(key.begin(), key.end(), k.begin());
          v.x25519Share = k;
        }
      }
      if (list.failed() || !d.done()) return kMalformed;
    }
  }
  if (exts.failed()) return kMalformed;
  return v;
}

bool RealityReplayCache::Insert(const transport::reality::SessionIDSealed& id, std::int64_t expiresUnix,
                         std::int64_t nowUnix) {
  while (!byExpiry_.empty() && byExpiry_.begin()->first < nowUnix) {
    byID_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
  if (byID_.count(id) > 0 || byID_.size() >= capacity_) return false;
  byID_.emplace(id, expiresUnix);
  byExpiry_.emplace(expiresUnix, id);
  return true;
}

AuthenticClient::~AuthenticClient() { OPENSSL_cleanse(authKey.data(), authKey.size()); }

const char* RefusalText(Refusal r) {
  switch (r) {
    case Refusal::kMalformed: return "malformed hello";
    case Refusal::kNoShare: return "no X25519 share";
    case Refusal::kNotSealed: return "session ID does not open";
    case Refusal::kClock: return "clock outside the skew";
    case Refusal::kShortID: return "short ID not listed";
    case Refusal::kReplay: return "replayed hello";
  }
  return "";
}

base::Result<AuthenticClient> Authenticate(const RealityAuthConfig& cfg, base::ByteView message,
                                           std::int64_t nowUnix, RealityReplayCache& replay,
                                           Refusal* why) {
  static const base::Error kNotOurs = base::Error::New("reality: not one of our clients");
  auto refuse = [&](Refusal r) -> base::Result<AuthenticClient> {
    if (why) *why = r;
    return kNotOurs;
  };
  auto hello = ParseClientHello(message);
  if (!hello || hello->sessionID.size() != kSessionIDSize ||
      hello->sessionID.data() != message.data() + kSessionIDOffset) {
    return refuse(Refusal::kMalformed);
  }
  if (!hello->x25519Share) return refuse(Refusal::kNoShare);
  auto key = transport::reality::AuthKey(cfg.key.Private, *hello->x25519Share, hello->random);
  if (!key) return refuse(Refusal::kNoShare);
  transport::reality::SessionIDSealed sealed{};
  std::copy(hello->sessionID.begin(), hello->sessionID.end(), sealed.begin());
  base::Bytes zeroed(message.begin(), message.end());
  std::fill_n(zeroed.begin() + kSessionIDOffset, kSessionIDSize, 0);
  auto plain = transport::reality::OpenSessionID(*key, hello->random, zeroed, sealed);
  AuthenticClient out;
  out.authKey = *key;
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain || (*plain)[0] != 0 || (*plain)[1] != 0 || (*plain)[2] != 0 || (*plain)[3] != 0) {
    return refuse(Refusal::kNotSealed);
  }
  const std::int64_t t = (std::int64_t{(*plain)[4]} << 24) | ((*plain)[5] << 16) |
                         ((*plain)[6] << 8) | (*plain)[7];
  // The client's 32-bit time, read in the server's era (the counter wraps in 2106).
  std::int64_t clientTime = (nowUnix & ~std::int64_t{0xffffffff}) | t;
  if (clientTime - nowUnix > (std::int64_t{1} << 31)) clientTime -= std::int64_t{1} << 32;
  if (nowUnix - clientTime > (std::int64_t{1} << 31)) clientTime += std::int64_t{1} << 32;
  const std::int64_t skew = cfg.skew.count();
  if (clientTime < nowUnix - skew || clientTime > nowUnix + skew) return refuse(Refusal::kClock);
  transport::ShortIDBytes sid{};
  std::copy(plain->begin() + 8, plain->end(), sid.begin());
  if (std::find(cfg.shortIDs.begin(), cfg.shortIDs.end(), sid) == cfg.shortIDs.end()) {
    return refuse(Refusal::kShortID);
  }
  // Kept while a copy could still pass the clock test.
  if (!replay.Insert(sealed, clientTime + skew, nowUnix)) return refuse(Refusal::kReplay);
  out.serverName = hello->serverName;
  return out;
}

}  // namespace mirvak::server
