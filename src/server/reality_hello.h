#pragma once

// The camouflaged transport's gate, sans-I/O: the first TLS record of a connection, the
// ClientHello inside it, and the test that tells our clients from everyone else (the
// session ID opens under the key derived from the client's X25519 share, its time is
// within the allowed skew, its short ID is listed, and it was not seen before).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/key.h"
#include "transport/dialers.h"
#include "transport/reality/camouflage.h"

namespace mirvak::server {

using transport::reality::Key32;

// Where the first record stands after some bytes of a connection.
enum class FirstRecord {
  kNeedMore,  // a handshake record has begun: read on
  kComplete,  // one whole handshake record of plausible size is there
  kOther,     // anything else: not ours (the bytes go to the real site)
};
// Looks at the bytes read so far; for kComplete, *recordLen is the record's total size.
FirstRecord CheckFirstRecord(base::ByteView bytes, std::size_t* recordLen);

// The fields of a ClientHello that the gate needs; views point into the message.
struct ClientHelloView {
  base::ByteView message;  // the handshake message (type, length, body)
  base::ByteView random;   // 32 bytes
  base::ByteView sessionID;
  std::string serverName;            // the host_name of server_name, or empty
  std::optional<Key32> x25519Share;  // the 32-byte X25519 (0x001d) key share
};

// Parses a ClientHello message that fills the record body exactly. Fails with
// "reality: malformed ClientHello" on any structural fault.
base::Result<ClientHelloView> ParseClientHello(base::ByteView message);

// The accepted short IDs, the server's static key and the clock skew allowed.
struct RealityAuthConfig {
  crypto::KeyPair key;
  std::vector<transport::ShortIDBytes> shortIDs;
  std::chrono::seconds skew{120};
};

// Remembers the session IDs of accepted hellos while their time is still acceptable, so
// that a replayed hello is treated as a stranger. Bounded: when full, new hellos are
// refused (not ours) until entries expire. Thread: one owner (the server's loop).
class RealityReplayCache {
 public:
  explicit RealityReplayCache(std::size_t capacity = 1 << 16) : capacity_(capacity) {}
  // False when id was seen and has not expired, or when the cache is full; else records
  // it until `expiresUnix` (Unix seconds) and returns true.
  bool Insert(const transport::reality::SessionIDSealed& id, std::int64_t expiresUnix,
              std::int64_t nowUnix);
  std::size_t size() const { return byID_.size(); }

 private:
  std::size_t capacity_;
  std::map<transport::reality::SessionIDSealed, std::int64_t> byID_;
  std::multimap<std::int64_t, transport::reality::SessionIDSealed> byExpiry_;
};

// An authentic client: the authentication key and the site name it asked for.
struct AuthenticClient {
  Key32 authKey{};
  std::string serverName;
  ~AuthenticClient();
};

// Why a hello was not taken as one of ours (for the log; never told to the peer).
enum class Refusal { kMalformed, kNoShare, kNotSealed, kClock, kShortID, kReplay };
const char* RefusalText(Refusal r);

// The whole test on one ClientHello message; nowUnix is the server's clock.
base::Result<AuthenticClient> Authenticate(const RealityAuthConfig& cfg, base::ByteView message,
                                           std::int64_t nowUnix, RealityReplayCache& replay,
                                           Refusal* why = nullptr);

}  // namespace mirvak::server
