/*
 * Tests the two-message Noise handshake and the packet keys it yields. The client's first message
 * carries its static key and a hello; the server accepts it and responds, and the client finishes
 * with that reply. Both sides then hold keys that open what the other sealed. The tests compare
 * the first message with an outside vector, run the full exchange, and check the errors for
 * damaged messages and wrong key sizes.
 */
#include "crypto/handshake.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "vectors.h"

namespace mirvak::crypto {
namespace {

using testing::bytes;
using testing::hex;
using testing::key;

// A bad private key fails the test but returns a zero pair, so the caller can go on without
// reading an empty result.
KeyPair pairOf(const base::Bytes& priv) {
  base::Result<KeyPair> kp = KeyPairFromPrivate(priv);
  EXPECT_TRUE(kp);
  return kp ? *kp : KeyPair{};
}

KeyPair randomPair() {
  base::Result<KeyPair> kp = GenerateKeyPair({});
  EXPECT_TRUE(kp);
  return *kp;
}

TEST(Handshake, PrologueIsSixBytes) {
  // The fourth byte is zero, so the prologue needs an explicit length: taken as a C string it
  // would end after three bytes.
  EXPECT_EQ(base::HexEncode(base::AsBytes(kPrologue)), "717a3200696b");
}

TEST(Handshake, MessageOneMatchesIndependentImplementation) {
  const nlohmann::json v = testing::loadVectors("vectors/noise-ik-hello.json");
  EXPECT_EQ(base::HexEncode(base::AsBytes(kPrologue)), v["prologue"]);
  const KeyPair client = pairOf(hex(v["initiator_static_private"]));
  const KeyPair server = pairOf(hex(v["responder_static_private"]));
  // Guards the vector itself: if the private and public halves did not match, the later failures
  // would be misleading.
  ASSERT_EQ(server.Public, key(v["responder_static_public"]));
  const base::Bytes payload = hex(v["payload"]);
  const base::Bytes eph = hex(v["initiator_ephemeral_private"]);

  // The fixed reader stands in for the random source, so the ephemeral key is the vector's and the
  // message can be compared byte for byte.
  base::Result<ClientStart> start = NewClientHandshake(
      bytes(client.Private), bytes(client.Public), bytes(server.Public), payload,
      fixedReader(eph));
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(base::HexEncode(start->message), v["message1"]);

  // The responder reads it back: the client's static key and hello.
  base::Result<ServerHandshake> srv = ServerHandshake::Accept(server, hex(v["message1"]));
  ASSERT_TRUE(srv) << srv.error().Message();
  EXPECT_EQ(srv->ClientStatic(), client.Public);
  EXPECT_EQ(srv->Payload(), payload);
}

TEST(Handshake, ClientAndServerExchangePacketsBothWays) {
  const KeyPair client = randomPair();
  const KeyPair server = randomPair();
  const base::Bytes hello = {0x00, 0x02, 0x80, 0x80, 0x80, 0x04, 0, 0, 0};
  base::Result<ClientStart> start =
      NewClientHandshake(bytes(client.Private), bytes(client.Public), bytes(server.Public), hello);
  ASSERT_TRUE(start) << start.error().Message();

  base::Result<ServerHandshake> srv = ServerHandshake::Accept(server, start->message);
  ASSERT_TRUE(srv) << srv.error().Message();
  EXPECT_EQ(srv->ClientStatic(), client.Public);
  EXPECT_EQ(srv->Payload(), hello);

  base::Bytes serverHello(60, 0);
  serverHello[0] = 0;
  serverHello[1] = 2;
  base::Result<ServerHandshake::Reply> reply = srv->Respond(serverHello);
  ASSERT_TRUE(reply) << reply.error().Message();

  base::Result<ClientHandshake::Result> fin = start->hs.Finish(reply->message);
  ASSERT_TRUE(fin) << fin.error().Message();
  EXPECT_EQ(fin->payload, serverHello);
  // Both sides hash everything exchanged, so equal values mean they saw the same handshake.
  EXPECT_EQ(start->hs.HandshakeHash(), srv->HandshakeHash());

  Keys& ck = fin->keys;
  Keys& sk = reply->keys;
  // The header keys must cross over: what one side sends with, the other receives with. The two
  // directions must also differ from each other.
  EXPECT_EQ(ck.sendHP(), sk.recvHP());
  EXPECT_EQ(ck.recvHP(), sk.sendHP());
  EXPECT_NE(ck.sendHP(), ck.recvHP());

  for (std::uint64_t pn = 0; pn < 3; pn++) {
    // The packet number is part of each plaintext, so opening the wrong packet would show in the
    // contents too.
    const base::Bytes up = {1, static_cast<std::uint8_t>(pn)};
    const base::Bytes down = {3, 0, 0, 0, 2, 'o', 'k', static_cast<std::uint8_t>(pn)};
    base::Bytes pkt;
    ck.Seal(pkt, pn, up);
    base::Result<Opened> o = sk.Open(pkt);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->PN, pn);
    EXPECT_EQ(base::Bytes(o->Plaintext.begin(), o->Plaintext.end()), up);

    // The buffer is emptied before reuse, so that it holds just the packet going the other way.
    pkt.clear();
    sk.Seal(pkt, pn, down);
    o = ck.Open(pkt);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->PN, pn);
    EXPECT_EQ(base::Bytes(o->Plaintext.begin(), o->Plaintext.end()), down);
  }
}

TEST(Handshake, EphemeralKeysAreFresh) {
  const KeyPair client = randomPair();
  const KeyPair server = randomPair();
  base::Result<ClientStart> a =
      NewClientHandshake(bytes(client.Private), bytes(client.Public), bytes(server.Public), {});
  base::Result<ClientStart> b =
      NewClientHandshake(bytes(client.Private), bytes(client.Public), bytes(server.Public), {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->message, b->message);
  // The first 32 bytes are the ephemeral public key, sent in clear. Comparing them alone shows
  // that the key itself is new, not merely the encrypted part after it.
  EXPECT_FALSE(std::equal(a->message.begin(), a->message.begin() + 32, b->message.begin()));
}

TEST(Handshake, FailuresAreWrapped) {
  const KeyPair client = randomPair();
  const KeyPair server = randomPair();
  const KeyPair stranger = randomPair();

  // Message 1 made for another server's key does not authenticate.
  base::Result<ClientStart> wrong =
      NewClientHandshake(bytes(client.Private), bytes(client.Public), bytes(stranger.Public), {});
  ASSERT_TRUE(wrong);
  base::Result<ServerHandshake> refused = ServerHandshake::Accept(server, wrong->message);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "handshake: noise: message authentication failed");
  // The "handshake: " prefix must not hide the cause: callers can still test for the inner Noise
  // error.
  EXPECT_TRUE(base::Is(refused.error(), noise::errDecrypt));

  // A reply with a byte changed, or cut short, fails Finish.
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> corrupt;
    std::string want;
  };
  // An intact reply here is 51 bytes: a 32-byte key, 3 of payload and a 16-byte tag. Cut to 40, it
  // has 8 bytes after the key, too few for a tag, hence "too short". A changed key still parses
  // but leads to other secrets, so the tag fails. An all-zero key is refused before any tag is
  // checked.
  const Case cases[] = {
      {"tampered tag", [](base::Bytes& m) { m.back() ^= 0x80; },
       "handshake: noise: message authentication failed"},
      {"tampered ephemeral", [](base::Bytes& m) { m[3] ^= 1; },
       "handshake: noise: message authentication failed"},
      {"extra byte", [](base::Bytes& m) { m.push_back(0); },
       "handshake: noise: message authentication failed"},
      {"short", [](base::Bytes& m) { m.resize(40); }, "handshake: noise: message too short"},
      {"empty", [](base::Bytes& m) { m.clear(); }, "handshake: noise: message too short"},
      {"low-order ephemeral", [](base::Bytes& m) { std::fill_n(m.begin(), 32, 0); },
       "handshake: noise: bad public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own handshake, so a failed Finish cannot affect the next one.
    base::Result<ClientStart> s =
        NewClientHandshake(bytes(client.Private), bytes(client.Public), bytes(server.Public), {});
    ASSERT_TRUE(s);
    base::Result<ServerHandshake> sv = ServerHandshake::Accept(server, s->message);
    ASSERT_TRUE(sv);
    base::Result<ServerHandshake::Reply> r = sv->Respond(base::Bytes{0, 2, 1});
    ASSERT_TRUE(r);
    base::Bytes msg = r->message;
    c.corrupt(msg);
    base::Result<ClientHandshake::Result> fin = s->hs.Finish(msg);
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().Message(), c.want);
  }
}

TEST(Handshake, KeySizesAreChecked) {
  const KeyPair kp = randomPair();
  struct Case {
    base::Bytes priv, pub, server;
    std::string want;
  };
  // Just one length is wrong in each row, so the message shows which check caught it. Only the
  // private key is named in its error.
  const Case cases[] = {
      {base::Bytes(31, 1), bytes(kp.Public), bytes(kp.Public), "private key must be 32 bytes, got 31"},
      {bytes(kp.Private), base::Bytes(33, 1), bytes(kp.Public), "key must be 32 bytes, got 33"},
      {bytes(kp.Private), bytes(kp.Public), {}, "key must be 32 bytes, got 0"},
  };
  for (const Case& c : cases) {
    base::Result<ClientStart> s = NewClientHandshake(c.priv, c.pub, c.server, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace mirvak::crypto
