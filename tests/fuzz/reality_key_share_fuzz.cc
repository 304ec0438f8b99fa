// Fuzz target for the client's handling of a ServerHello key share: the first two bytes are
// the group, the rest the server's share, met with the keys of one fixed Chrome-shaped hello.
// Checks: only the two offered groups with shares of their exact sizes are taken; a taken
// hybrid share gives 64 bytes whose X25519 half does not depend on the ciphertext, and whose
// ML-KEM half is the decapsulation of the ciphertext; an X25519 share gives 32 bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "crypto/mlkem.h"
#include "transport/reality/client_hello.h"

namespace {

namespace reality = mirvak::transport::reality;
using mirvak::base::Bytes;

const reality::ChromeHello& hello() {
  static const reality::ChromeHello h = [] {
    auto gen = std::make_shared<std::mt19937_64>(42);
    mirvak::base::Result<reality::ChromeHello> r =
        reality::BuildChromeHello("fuzz.example", [gen](mirvak::base::MutableByteView out) {
          for (std::uint8_t& b : out) b = static_cast<std::uint8_t>((*gen)());
        });
    if (!r) std::abort();
    return std::move(*r);
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto group = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const mirvak::base::ByteView share(data + 2, size - 2);
  Bytes secret;
  const mirvak::base::Error err = reality::KeyShareSecret(hello(), group, share, secret);
  if (err) {
    if (!secret.empty()) std::abort();
    return 0;
  }
  if (group == reality::kGroupX25519) {
    if (share.size() != 32 || secret.size() != 32) std::abort();
    return 0;
  }
  if (group != reality::kGroupX25519MLKEM768 || share.size() != 1120 || secret.size() != 64) {
    std::abort();
  }
  mirvak::crypto::MLKEM768SharedSecret kem{};
  if (mirvak::crypto::MLKEM768Decapsulate(hello().mlkemDecapsulationKey, share.first(1088), kem)) {
    std::abort();
  }
  if (std::memcmp(secret.data(), kem.data(), 32) != 0) std::abort();
  // The X25519 half is the same with another ciphertext in front of the same server key.
  Bytes other(share.begin(), share.end());
  other[0] ^= 1;
  Bytes again;
  if (reality::KeyShareSecret(hello(), group, other, again)) std::abort();
  if (std::memcmp(secret.data() + 32, again.data() + 32, 32) != 0) std::abort();
  return 0;
}
