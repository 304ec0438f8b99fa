#include "session_net/hello.h"

#include <algorithm>
#include <cmath>

#include "base/codec.h"
#include "base/rand.h"

namespace mirvak::session {

base::Bytes encode(const hello& h, bool server, const std::function<double()>& rand) {
  const std::size_t padMax = server ? kServerHelloPadMax : kClientHelloPadMax;
  const double u = rand ? rand() : base::RandomUnit();
  // Uniform over 0..padMax inclusive; clamp guards a generator that returns 1.
  const std::size_t pad =
      std::min(padMax, static_cast<std::size_t>(std::floor(u * static_cast<double>(padMax + 1))));
  base::Bytes out;
  out.reserve(3 + base::kMaxUvarintLen + kSessionIDSize + kJoinSecretSize + 1 + pad);
  out.push_back(h.mode);
  out.push_back(kHelloVersion);
  base::AppendUvarint(out, h.window);
  if (helloHasIdentity(h.mode, server)) {
    out.insert(out.end(), h.id.begin(), h.id.end());
    out.insert(out.end(), h.secret.begin(), h.secret.end());
  }
  if (h.pathKeys) out.push_back(1);
  out.resize(out.size() + pad, 0);
  return out;
}

base::Result<hello> parseHello(base::ByteView b, bool server) {
  if (b.size() < 3 || b[1] != kHelloVersion) return kUnsupportedVersion;
  hello h;
  h.mode = b[0];
  std::size_t used = 0;
  std::optional<std::uint64_t> w = base::ReadUvarint(b.subspan(2), used);
  if (!w || *w == 0) return kBadHello;
  h.window = *w;
  base::ByteView rest = b.subspan(2 + used);
  if (helloHasIdentity(h.mode, server)) {
    if (rest.size() < kSessionIDSize + kJoinSecretSize) return kBadHello;
    std::copy_n(rest.begin(), kSessionIDSize, h.id.begin());
    std::copy_n(rest.begin() + kSessionIDSize, kJoinSecretSize, h.secret.begin());
    rest = rest.subspan(kSessionIDSize + kJoinSecretSize);
  }
  h.pathKeys = !rest.empty() && (rest[0] & 1) != 0;
  return h;
}

}  // namespace mirvak::session
