// Fuzz target for packet opening with keys taken from the input. The first 64 bytes are
// the two directions' AEAD keys; the rest is both a packet to open and a plaintext to seal.
// Checks: a failed Open leaves the header as received; a packet that opens seals back to
// the same bytes; a sealed packet opens to its plaintext and fails with any bit flipped.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/noise.h"
#include "crypto/packet.h"

namespace {

using mirvak::base::Bytes;
using mirvak::crypto::Key;
using mirvak::crypto::Keys;

Keys keysOf(const Key& send, const Key& recv) {
  mirvak::crypto::noise::CipherState s, r;
  s.InitializeKey(send);
  r.InitializeKey(recv);
  mirvak::base::Result<Keys> k = mirvak::crypto::newKeys(s, r);
  if (!k) std::abort();
  return std::move(*k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Key ab{}, ba{};
  const std::size_t head = std::min<std::size_t>(size, 64);
  if (head > 0) std::memcpy(ab.data(), data, std::min<std::size_t>(head, 32));
  if (head > 32) std::memcpy(ba.data(), data + 32, head - 32);
  const std::uint8_t* rest = data + head;
  const std::size_t n = size - head;
  Keys a = keysOf(ab, ba);
  Keys b = keysOf(ba, ab);

  // 1. The rest as a packet from a.
  Bytes pkt(rest, rest + n);
  mirvak::base::Result<mirvak::crypto::Opened> o = b.Open(pkt);
  if (!o) {
    if (!std::equal(pkt.begin(), pkt.begin() + std::min<std::size_t>(n, 8), rest)) std::abort();
  } else {
    Bytes resealed;
    a.Seal(resealed, o->PN, Bytes(o->Plaintext.begin(), o->Plaintext.end()));
    if (resealed != Bytes(rest, rest + n)) std::abort();
  }

  // 2. The rest as a plaintext.
  std::uint64_t pn = 0;
  if (size > 0) std::memcpy(&pn, data, std::min<std::size_t>(size, 8));
  Bytes sealed;
  a.Seal(sealed, pn, mirvak::base::ByteView(rest, n));
  Bytes copy = sealed;
  o = b.Open(copy);
  if (!o || o->PN != pn || !std::equal(o->Plaintext.begin(), o->Plaintext.end(), rest,
                                       rest + n)) {
    std::abort();
  }
  const std::size_t bit = (pn >> 8) % (sealed.size() * 8);
  copy = sealed;
  copy[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  const Bytes received = copy;
  if (b.Open(copy) || !std::equal(copy.begin(), copy.begin() + 8, received.begin())) {
    std::abort();
  }
  return 0;
}
