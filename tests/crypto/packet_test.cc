#include "crypto/packet.h"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "crypto/noise.h"
#include "vectors.h"

namespace mirvak::crypto {
namespace {

using testing::hex;
using testing::key;

noise::CipherState stateOf(const Key& k) {
  noise::CipherState cs;
  cs.InitializeKey(k);
  return cs;
}

// A pair of peers over the same two keys: a seals what b opens and the other way round.
struct Peers {
  Keys a, b;
};

Peers peers(const Key& ab, const Key& ba) {
  base::Result<Keys> a = newKeys(stateOf(ab), stateOf(ba));
  base::Result<Keys> b = newKeys(stateOf(ba), stateOf(ab));
  EXPECT_TRUE(a && b);
  return Peers{std::move(*a), std::move(*b)};
}

Key fill(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

TEST(Packet, ReproducesIndependentVectors) {
  const nlohmann::json v = testing::loadVectors("vectors/packet-protection.json");
  const Key sendKey = key(v["send_key"]), recvKey = key(v["recv_key"]);
  Peers p = peers(sendKey, recvKey);
  EXPECT_EQ(p.a.sendHP(), key(v["send_hp_key"]));
  EXPECT_EQ(p.a.recvHP(), key(v["recv_hp_key"]));
  EXPECT_EQ(headerProtectionKey(sendKey), key(v["send_hp_key"]));

  ASSERT_EQ(v["packets"].size(), 4u);
  for (const nlohmann::json& pkt : v["packets"]) {
    const std::uint64_t pn = std::stoull(pkt["pn"].get<std::string>());
    SCOPED_TRACE(pn);
    const base::Bytes plaintext = hex(pkt["plaintext"]);
    base::Bytes sealed;
    p.a.Seal(sealed, pn, plaintext);
    EXPECT_EQ(base::HexEncode(sealed), pkt["sealed"]);

    base::Bytes wire = hex(pkt["sealed"]);
    base::Result<Opened> o = p.b.Open(wire);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->PN, pn);
    EXPECT_EQ(base::Bytes(o->Plaintext.begin(), o->Plaintext.end()), plaintext);
    EXPECT_EQ(o->Plaintext.data(), wire.data() + 8);
  }
}

TEST(Packet, RoundTripsEdgePacketNumbersAndSizes) {
  Peers p = peers(fill(1), fill(2));
  struct Case {
    std::uint64_t pn;
    std::size_t size;
  };
  const Case cases[] = {
      {0, 0},  // the smallest packet: 24 bytes
      {0, 1},
      {1, 15},
      {2, 16},
      {3, 1350},
      {std::numeric_limits<std::uint64_t>::max() - 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pn);
    base::Bytes plaintext(c.size);
    for (std::size_t i = 0; i < c.size; i++) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    base::Bytes buf = {0xaa, 0xbb};  // Seal appends after what is there
    p.a.Seal(buf, c.pn, plaintext);
    ASSERT_EQ(buf.size(), 2 + c.size + kPacketOverhead);
    EXPECT_EQ(buf[0], 0xaa);
    EXPECT_EQ(buf[1], 0xbb);
    base::MutableByteView pkt(buf.data() + 2, buf.size() - 2);
    base::Result<Opened> o = p.b.Open(pkt);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->PN, c.pn);
    EXPECT_EQ(base::Bytes(o->Plaintext.begin(), o->Plaintext.end()), plaintext);
  }
}

TEST(Packet, SealInPlaceMatchesSeal) {
  Peers p = peers(fill(3), fill(4));
  const base::Bytes plaintext = {3, 1, 0, 0, 2, 'o', 'k'};
  base::Bytes sealed;
  p.a.Seal(sealed, 77, plaintext);
  base::Bytes inPlace(8 + plaintext.size() + 16, 0);
  std::copy(plaintext.begin(), plaintext.end(), inPlace.begin() + 8);
  p.a.SealInPlace(inPlace, 77);
  EXPECT_EQ(inPlace, sealed);
}

// The packet for pn built from the AEAD of the Noise layer (a context keyed afresh for every
// packet) and the header mask: what Seal must give whichever way it sets the nonce.
base::Bytes referencePacket(const Key& aeadKey, std::uint64_t pn, base::ByteView plaintext) {
  base::Bytes pkt(8);
  for (int i = 0; i < 8; i++) {
    pkt[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(pn >> (56 - 8 * i));
  }
  const base::Bytes header(pkt.begin(), pkt.end());
  noise::aeadSeal(aeadKey, pn, header, plaintext, pkt);
  maskPN(headerProtectionKey(aeadKey), pkt);
  return pkt;
}

// A long run on one pair of contexts, with forged and truncated packets opened in between:
// every packet must equal the reference, and a failed open must not disturb the next one.
// Run with the cheap nonce parameter (where the library allows it) and with full
// re-initialisation: both must give the same bytes.
TEST(Packet, LongRunsMatchTheReferenceEitherWayOfSettingTheNonce) {
  const Key ab = fill(0x21), ba = fill(0x43);
  for (const bool param : {true, false}) {
    SCOPED_TRACE(param ? "nonce parameter" : "full re-initialisation");
    detail::allowParamNonce(param);
    if (!param) {
      EXPECT_FALSE(detail::paramNonceInUse());
    }
    Peers p = peers(ab, ba);
    std::uint64_t pn = 1000;
    for (int i = 0; i < 300; i++) {
      const std::size_t size = static_cast<std::size_t>((i * 97) % 1400);
      base::Bytes plaintext(size);
      for (std::size_t k = 0; k < size; k++) plaintext[k] = static_cast<std::uint8_t>(k + i);
      pn += 1 + static_cast<std::uint64_t>(i % 3);
      base::Bytes sealed;
      p.a.Seal(sealed, pn, plaintext);
      ASSERT_EQ(sealed, referencePacket(ab, pn, plaintext)) << "packet " << i;
      if (i % 5 == 0) {
        base::Bytes forged = sealed;
        forged[8 + size / 2] ^= 0x10;
        EXPECT_FALSE(p.b.Open(forged)) << "packet " << i;
      }
      if (i % 7 == 0) {
        base::Bytes cut(sealed.begin(), sealed.end() - 1);
        EXPECT_FALSE(p.b.Open(cut)) << "packet " << i;
      }
      base::Result<Opened> o = p.b.Open(sealed);
      ASSERT_TRUE(o) << "packet " << i;
      EXPECT_EQ(o->PN, pn);
      EXPECT_EQ(base::Bytes(o->Plaintext.begin(), o->Plaintext.end()), plaintext);
    }
  }
  detail::allowParamNonce(true);
}

TEST(Packet, ShortInputFailsToOpen) {
  Peers p = peers(fill(1), fill(2));
  for (std::size_t n : {0u, 1u, 8u, 23u}) {
    base::Bytes buf(n, 0x5a);
    base::Result<Opened> o = p.b.Open(buf);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), "packet authentication failed");
    EXPECT_TRUE(base::Is(o.error(), errPacketAuth));
    EXPECT_EQ(buf, base::Bytes(n, 0x5a));
  }
}

TEST(Packet, AnyFlippedBitFailsAndRestoresTheHeader) {
  Peers p = peers(fill(5), fill(6));
  for (std::size_t size : {0u, 1u, 20u}) {
    base::Bytes plaintext(size, 0x11);
    base::Bytes sealed;
    p.a.Seal(sealed, 1000 + size, plaintext);
    for (std::size_t bit = 0; bit < sealed.size() * 8; bit++) {
      base::Bytes pkt = sealed;
      pkt[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      const base::Bytes received = pkt;
      base::Result<Opened> o = p.b.Open(pkt);
      ASSERT_FALSE(o) << "size " << size << " bit " << bit;
      EXPECT_EQ(o.error().Message(), "packet authentication failed");
      ASSERT_TRUE(std::equal(pkt.begin(), pkt.begin() + 8, received.begin()))
          << "size " << size << " bit " << bit;
    }
    // The untouched packet still opens.
    base::Result<Opened> o = p.b.Open(sealed);
    ASSERT_TRUE(o);
  }
}

TEST(Packet, WrongKeysFail) {
  Peers p = peers(fill(1), fill(2));
  Peers other = peers(fill(9), fill(2));  // other.b opens with fill(9)
  base::Bytes sealed;
  p.a.Seal(sealed, 5, base::Bytes(30, 1));
  const base::Bytes received = sealed;
  // Our own send direction does not open with our recv keys (directions differ).
  base::Bytes copy = sealed;
  EXPECT_FALSE(p.a.Open(copy));
  EXPECT_FALSE(other.b.Open(sealed));
  EXPECT_TRUE(std::equal(sealed.begin(), sealed.begin() + 8, received.begin()));
}

TEST(Packet, ConsecutivePacketsDifferEverywhere) {
  Peers p = peers(fill(7), fill(8));
  const base::Bytes plaintext(32, 0);
  base::Bytes a, b;
  p.a.Seal(a, 41, plaintext);
  p.a.Seal(b, 42, plaintext);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 8, b.begin()));          // header
  EXPECT_FALSE(std::equal(a.begin() + 8, a.end() - 16, b.begin() + 8));  // ciphertext
  EXPECT_FALSE(std::equal(a.end() - 16, a.end(), b.end() - 16));         // tag
  // No header byte is the plain big-endian packet number.
  std::uint8_t plainHeader[8] = {0, 0, 0, 0, 0, 0, 0, 41};
  EXPECT_NE(std::memcmp(a.data(), plainHeader, 8), 0);
}

TEST(Packet, HeaderProtectionKeysPairUp) {
  Peers p = peers(fill(1), fill(2));
  EXPECT_NE(p.a.sendHP(), p.a.recvHP());
  EXPECT_EQ(p.a.sendHP(), p.b.recvHP());
  EXPECT_EQ(p.a.recvHP(), p.b.sendHP());
  EXPECT_NE(p.a.sendHP(), fill(1));
}

TEST(Packet, MaskPNUnmasksAndIsItsOwnInverse) {
  Peers p = peers(fill(1), fill(2));
  base::Bytes sealed;
  p.a.Seal(sealed, 0x0102030405060708, base::Bytes(10, 0));
  const base::Bytes original = sealed;
  maskPN(p.a.sendHP(), sealed);
  EXPECT_EQ(be64(sealed.data()), 0x0102030405060708u);
  EXPECT_TRUE(std::equal(sealed.begin() + 8, sealed.end(), original.begin() + 8));
  maskPN(p.a.sendHP(), sealed);
  EXPECT_EQ(sealed, original);
}

TEST(Packet, MissingCipherStateIsRefused) {
  noise::CipherState none;
  base::Result<Keys> k = newKeys(none, stateOf(fill(1)));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(), "missing cipher state");
  EXPECT_FALSE(newKeys(stateOf(fill(1)), none));
}

}  // namespace
}  // namespace mirvak::crypto
