#pragma once

// Fixed packet keys for the benchmarks that run a client and a server session against each
// other: two cipher states from constant keys, crossed, so each side opens what the other
// seals.

#include <cstdlib>
#include <memory>

#include "crypto/key.h"
#include "crypto/noise.h"
#include "crypto/packet.h"

namespace mirvak::bench {

struct SessionKeys {
  std::shared_ptr<crypto::Keys> client, server;
};

inline SessionKeys MakeSessionKeys(std::uint8_t clientFill, std::uint8_t serverFill) {
  crypto::Key a{}, b{};
  a.fill(clientFill);
  b.fill(serverFill);
  crypto::noise::CipherState ca, cb;
  ca.InitializeKey(a);
  cb.InitializeKey(b);
  auto c = crypto::newKeys(ca, cb);
  auto s = crypto::newKeys(cb, ca);
  if (!c || !s) std::abort();
  return {std::make_shared<crypto::Keys>(std::move(*c)),
          std::make_shared<crypto::Keys>(std::move(*s))};
}

}  // namespace mirvak::bench
