// Paths of a server-role session before the peer has shown that it receives there: at most
// three times the bytes that arrived on the path (and one small packet) go out on it until
// the peer acknowledges a packet sent on it. Acknowledgements of packet numbers never sent
// (beyond the last one sent, or one the sender skipped to catch optimistic acknowledgements)
// end the session; skipped numbers are never counted lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace mirvak::session {
namespace {

// Every packet a session queued on a path since the last call, decoded, with its size.
struct Out {
  std::vector<Decoded> packets;
  std::size_t bytes = 0;
};
Out Take(Session& s, int id, crypto::Keys& peer) {
  Out o;
  base::Bytes b;
  while (s.popPacket(id, b)) {
    o.bytes += b.size();
    o.packets.push_back(Decode(peer, b));
  }
  return o;
}

// A server-role session whose peer opened a stream that the server has a lot to send on.
struct Download {
  std::vector<std::shared_ptr<Stream>> got;
  Single t;
  std::size_t received = 0;  // bytes of the packets delivered to the server
  explicit Download()
      : t(
            [this] {
              Config cfg;
              cfg.OnStream = [this](std::shared_ptr<Stream> st) { got.push_back(std::move(st)); };
              return cfg;
            }(),
            1, false, /*isClient=*/false) {}
  void Deliver(const std::vector<wire::Frame>& frames) {
    received += SealFrames(*t.keys.client, t.peerPN, frames).size();
    t.Deliver(frames);
  }
};

TEST(Validation, ServerPathSendsAtMostThreeTimesWhatArrivedUntilAcknowledged) {
  Download d;
  Single& t = d.t;
  const int id = t.ids[0];
  // Nothing has arrived on the path: not even its probe goes out.
  t.s->onTimer(t.now);
  EXPECT_EQ(Take(*t.s, id, *t.keys.client).bytes, 0u);
  // The peer opens a stream and sends a little; the server has 60 kB to send back.
  d.Deliver({OpenF(0, "dest:1"), StreamF(0, 0, std::string(300, 'u'))});
  ASSERT_EQ(d.got.size(), 1u);
  ASSERT_EQ(*d.got[0]->Write(base::AsBytes(std::string(60000, 'd'))), 60000u);
  std::size_t sent = 0;
  std::set<std::uint64_t> pns;
  for (int i = 0; i < 50; i++) {
    t.s->onTimer(t.now);
    Out o = Take(*t.s, id, *t.keys.client);
    sent += o.bytes;
    for (auto& p : o.packets) pns.insert(p.pn);
    t.now += 10ms;
  }
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, 3 * d.received + 24 + 64) << "received " << d.received;
  // More arriving lets a little more go.
  d.Deliver({StreamF(0, 300, std::string(300, 'u'))});
  t.s->onTimer(t.now);
  const std::size_t more = Take(*t.s, id, *t.keys.client).bytes;
  EXPECT_GT(more, 0u);
  EXPECT_LE(sent + more, 3 * d.received + 24 + 64);
  // The peer acknowledges a packet sent on the path: the path is valid, the window opens.
  ASSERT_FALSE(pns.empty());
  d.Deliver({AckF({{*pns.begin(), *pns.begin()}})});
  EXPECT_FALSE(t.s->Done()) << t.s->Err().Message();
  std::size_t after = 0;
  for (int i = 0; i < 50; i++) {
    t.s->onTimer(t.now);
    after += Take(*t.s, id, *t.keys.client).bytes;
    t.now += 10ms;
  }
  EXPECT_GT(after, 20000u);
}

TEST(Validation, ClientPathsNeedNoValidation) {
  Single t;  // client role
  t.s->onTimer(t.now);
  EXPECT_GT(Take(*t.s, t.ids[0], *t.keys.server).bytes, 0u) << "the probe goes out at once";
}

TEST(Validation, AckOfAPacketNeverSentEndsTheSession) {
  struct Case {
    const char* name;
    bool client;
  };
  for (const Case& c : {Case{"client", true}, Case{"server", false}}) {
    SCOPED_TRACE(c.name);
    Single t({}, 1, false, c.client);
    crypto::Keys& peer = c.client ? *t.keys.server : *t.keys.client;
    t.Deliver({Ping()});
    t.s->onTimer(t.now);
    Take(*t.s, t.ids[0], peer);
    const std::uint64_t next = SessionPeer::sendPN(*t.s);
    t.Deliver({AckF({{next, next}})});
    ASSERT_TRUE(t.s->Done());
    EXPECT_TRUE(base::Is(t.s->Err(), kAckNeverSent)) << t.s->Err().Message();
  }
}

// The server skips packet numbers now and then (often while a path is not yet valid). An
// acknowledgement that covers a skipped number ends the session; one that covers only what
// was sent is fine, and the skipped numbers are not counted lost.
TEST(Validation, SkippedPacketNumbersCatchOptimisticAcks) {
  for (bool optimistic : {false, true}) {
    SCOPED_TRACE(optimistic ? "optimistic" : "honest");
    Download d;
    Single& t = d.t;
    const int id = t.ids[0];
    d.Deliver({OpenF(0, "dest:1"), StreamF(0, 0, std::string(300, 'u'))});
    ASSERT_EQ(d.got.size(), 1u);
    const std::string chunk(20000, 'd');
    std::vector<std::uint64_t> sent;
    // The peer acknowledges everything it gets, packet by packet, and pings to make room.
    for (int i = 0; i < 400 && !t.s->Done(); i++) {
      (void)d.got[0]->Write(base::AsBytes(chunk));  // as much as the stream takes
      t.s->onTimer(t.now);
      for (auto& p : Take(*t.s, id, *t.keys.client).packets) sent.push_back(p.pn);
      if (!sent.empty()) {
        std::vector<wire::AckRange> ranges;
        for (auto it = sent.rbegin(); it != sent.rend() && ranges.size() < 32; ++it) {
          if (!ranges.empty() && ranges.back().Lo == *it + 1) {
            ranges.back().Lo = *it;
          } else {
            ranges.push_back({*it, *it});
          }
        }
        d.Deliver({AckF(ranges), Ping()});
      }
      t.now += 5ms;
    }
    ASSERT_GT(sent.size(), 300u);
    std::vector<std::uint64_t> skipped;
    for (std::size_t i = 1; i < sent.size(); i++) {
      for (std::uint64_t pn = sent[i - 1] + 1; pn < sent[i]; pn++) skipped.push_back(pn);
    }
    ASSERT_GE(skipped.size(), 2u) << "no number was skipped";
    EXPECT_FALSE(t.s->Done()) << t.s->Err().Message();
    EXPECT_EQ(t.s->Stats(t.now).PacketsLost, 0u);
    if (optimistic) {
      // Acknowledging a whole span, as a peer that acknowledges what it has not received
      // would, covers a skipped number.
      d.Deliver({AckF({{skipped.back(), sent.back()}})});
      ASSERT_TRUE(t.s->Done());
      EXPECT_TRUE(base::Is(t.s->Err(), kAckNeverSent)) << t.s->Err().Message();
    }
  }
}

}  // namespace
}  // namespace mirvak::session
