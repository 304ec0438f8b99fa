#include "crypto/noise.h"

#include <gtest/gtest.h>

#include "crypto/key.h"
#include "vectors.h"

namespace mirvak::crypto::noise {
namespace {

using testing::hex;
using testing::key;

KeyPair pairOf(const std::string& privHex) {
  base::Result<KeyPair> kp = KeyPairFromPrivate(hex(privHex));
  EXPECT_TRUE(kp);
  return kp ? *kp : KeyPair{};
}

// The published IK vector: both handshake messages, the handshake hash, and the four
// transport messages that follow (alternating initiator and responder, with the cipher
// states' own counters).
TEST(Noise, ReproducesThePublishedIKVector) {
  const nlohmann::json all = testing::loadVectors("noise-ik-25519-chachapoly-blake2s.json");
  const nlohmann::json& v = all["vectors"][0];
  ASSERT_EQ(v["protocol_name"], std::string(kProtocolName));
  const base::Bytes initPrologue = hex(v["init_prologue"]);
  const base::Bytes respPrologue = hex(v["resp_prologue"]);
  const base::Bytes initEph = hex(v["init_ephemeral"]);
  const base::Bytes respEph = hex(v["resp_ephemeral"]);

  HandshakeConfig ic;
  ic.Initiator = true;
  ic.Prologue = initPrologue;
  ic.StaticKeypair = pairOf(v["init_static"]);
  ic.PeerStatic = key(v["init_remote_static"]);
  ic.Random = fixedReader(initEph);
  base::Result<HandshakeState> init = HandshakeState::Initialize(ic);
  ASSERT_TRUE(init) << init.error().Message();

  HandshakeConfig rc;
  rc.Initiator = false;
  rc.Prologue = respPrologue;
  rc.StaticKeypair = pairOf(v["resp_static"]);
  rc.Random = fixedReader(respEph);
  base::Result<HandshakeState> resp = HandshakeState::Initialize(rc);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(rc.StaticKeypair.Public, *ic.PeerStatic);

  const nlohmann::json& msgs = v["messages"];
  ASSERT_EQ(msgs.size(), 6u);
  // Handshake messages.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    HandshakeState& w = i == 0 ? *init : *resp;
    HandshakeState& r = i == 0 ? *resp : *init;
    const base::Bytes payload = hex(msgs[i]["payload"]);
    base::Bytes msg;
    ASSERT_FALSE(w.WriteMessage(payload, msg));
    EXPECT_EQ(base::HexEncode(msg), msgs[i]["ciphertext"]);
    base::Bytes got;
    ASSERT_FALSE(r.ReadMessage(msg, got));
    EXPECT_EQ(got, payload);
  }
  ASSERT_TRUE(init->Complete());
  ASSERT_TRUE(resp->Complete());
  EXPECT_EQ(base::HexEncode(init->GetHandshakeHash()), v["handshake_hash"]);
  EXPECT_EQ(base::HexEncode(resp->GetHandshakeHash()), v["handshake_hash"]);
  ASSERT_EQ(resp->PeerStatic(), std::optional<Key>(ic.StaticKeypair.Public));

  // Transport messages: initiator sends with C1, responder with C2.
  CipherState iSend = init->C1(), iRecv = init->C2();
  CipherState rSend = resp->C2(), rRecv = resp->C1();
  for (std::size_t i = 2; i < msgs.size(); i++) {
    SCOPED_TRACE(i);
    const bool fromInit = i % 2 == 0;
    CipherState& send = fromInit ? iSend : rSend;
    CipherState& recv = fromInit ? rRecv : iRecv;
    const base::Bytes payload = hex(msgs[i]["payload"]);
    base::Bytes ct;
    ASSERT_FALSE(send.EncryptWithAd({}, payload, ct));
    EXPECT_EQ(base::HexEncode(ct), msgs[i]["ciphertext"]);
    base::Bytes pt;
    ASSERT_FALSE(recv.DecryptWithAd({}, ct, pt));
    EXPECT_EQ(pt, payload);
  }
}

TEST(Noise, CipherStateNonceRules) {
  CipherState cs;
  // Without a key, encryption is the identity.
  base::Bytes out;
  const base::Bytes msg = {1, 2, 3};
  ASSERT_FALSE(cs.EncryptWithAd({}, msg, out));
  EXPECT_EQ(out, msg);

  Key k{};
  k[0] = 7;
  cs.InitializeKey(k);
  CipherState peer = cs;
  base::Bytes c0, c1;
  ASSERT_FALSE(cs.EncryptWithAd({}, msg, c0));
  ASSERT_FALSE(cs.EncryptWithAd({}, msg, c1));
  EXPECT_NE(c0, c1);  // the counter moved on
  EXPECT_EQ(cs.Nonce(), 2u);

  // Decrypting out of order fails and leaves the receiver's counter where it was.
  base::Bytes pt;
  EXPECT_TRUE(base::Is(peer.DecryptWithAd({}, c1, pt), errDecrypt));
  EXPECT_TRUE(pt.empty());
  EXPECT_EQ(peer.Nonce(), 0u);
  ASSERT_FALSE(peer.DecryptWithAd({}, c0, pt));
  EXPECT_EQ(pt, msg);

  // 2^64-1 is reserved: neither direction may use it.
  cs.SetNonce(~std::uint64_t{0});
  out.clear();
  EXPECT_TRUE(base::Is(cs.EncryptWithAd({}, msg, out), errNonceExhausted));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(base::Is(cs.DecryptWithAd({}, c0, out), errNonceExhausted));
}

TEST(Noise, HmacBlake2sMatchesRfc2104Construction) {
  // A key longer than the 64-byte block is hashed first: same MAC as its hash as key.
  const base::Bytes longKey(100, 0x42);
  const base::Bytes data = {'a', 'b', 'c'};
  const Hash kh = blake2s({longKey});
  EXPECT_EQ(hmacBlake2s(longKey, {data}), hmacBlake2s(kh, {data}));
  // Data given in parts is the concatenation.
  const base::Bytes a = {'a'}, bc = {'b', 'c'};
  EXPECT_EQ(hmacBlake2s(kh, {a, bc}), hmacBlake2s(kh, {data}));
}

TEST(Noise, MessagesOutOfTurnOrMalformedAreRefused) {
  const KeyPair server = pairOf("6bd0359a2c699765c9c62cfbef1d1a6177eed2fe29f464272ab4f13e554d3ab4");
  const KeyPair client = pairOf("4e50e2e71ed64eb756881ae6b2ba49045c79c77e108864a09842474341050ad8");
  HandshakeConfig ic{.Initiator = true, .StaticKeypair = client, .PeerStatic = server.Public};
  HandshakeConfig rc{.Initiator = false, .StaticKeypair = server};

  base::Result<HandshakeState> init = HandshakeState::Initialize(ic);
  ASSERT_TRUE(init);
  base::Bytes out;
  EXPECT_TRUE(base::Is(init->ReadMessage(base::Bytes(96, 0), out), errOutOfTurn));
  base::Result<HandshakeState> resp = HandshakeState::Initialize(rc);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(base::Is(resp->WriteMessage({}, out), errOutOfTurn));

  // An initiator needs the responder's static key.
  HandshakeConfig noPeer{.Initiator = true, .StaticKeypair = client};
  EXPECT_FALSE(HandshakeState::Initialize(noPeer));

  base::Bytes msg1;
  ASSERT_FALSE(init->WriteMessage({}, msg1));
  ASSERT_EQ(msg1.size(), 32u + 48u + 16u);
  struct Case {
    const char* name;
    base::Bytes msg;
    base::Error want;
  };
  base::Bytes flipped = msg1;
  flipped[40] ^= 1;
  const Case cases[] = {
      {"empty", {}, errShortMessage},
      {"ephemeral only", base::Bytes(msg1.begin(), msg1.begin() + 32), errShortMessage},
      {"no payload tag", base::Bytes(msg1.begin(), msg1.begin() + 80), errShortMessage},
      {"flipped static", flipped, errDecrypt},
      {"too long", base::Bytes(kMaxMessage + 1, 1), errMessageTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<HandshakeState> r = HandshakeState::Initialize(rc);
    ASSERT_TRUE(r);
    base::Bytes payload;
    base::Error err = r->ReadMessage(c.msg, payload);
    EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
    // A failed state is spent.
    EXPECT_TRUE(base::Is(r->ReadMessage(msg1, payload), errOutOfTurn));
  }
  // A different prologue on one side fails the first authenticated field.
  const base::Bytes other = {'x'};
  HandshakeConfig rp = rc;
  rp.Prologue = other;
  base::Result<HandshakeState> r = HandshakeState::Initialize(rp);
  ASSERT_TRUE(r);
  base::Bytes payload;
  EXPECT_TRUE(base::Is(r->ReadMessage(msg1, payload), errDecrypt));
}

}  // namespace
}  // namespace mirvak::crypto::noise
