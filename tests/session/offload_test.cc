// Packets that the core leaves unsealed for its driver (Config::DeferSeal), and packets
// opened before the core sees them (onOpened): the bytes that leave, the counters and the
// checks on arrival are those of the inline path.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/packet.h"
#include "harness.h"

namespace mirvak::session {
namespace {

// A repeatable source for padding and jitter, so that two sessions fed alike send alike.
std::function<double()> SeededRand() {
  return [state = std::uint64_t{99}]() mutable {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
}

struct Sent {
  std::vector<base::Bytes> packets;
  std::uint64_t bytesSent = 0;  // the core's count
  std::size_t unsealed = 0;     // packets handed out for the caller to seal
};

// A client session that opens a stream and writes 40 kB on it, drained as a driver would:
// with the plain popPacket, or with the Unsealed form and the caller sealing on the worker
// lane.
Sent Send(bool defer, bool callerSeals) {
  Config cfg;
  cfg.DeferSeal = defer;
  cfg.Rand = SeededRand();
  Single t(cfg);
  auto st = t.s->OpenStream("dest:1");
  EXPECT_TRUE(st);
  EXPECT_EQ(*(*st)->Write(base::AsBytes(std::string(40000, 'x'))), 40000u);
  Sent r;
  for (int i = 0; i < 40; i++) {
    t.s->onTimer(t.now);
    base::Bytes b;
    Session::Unsealed u;
    while (callerSeals ? t.s->popPacket(t.ids[0], b, u) : t.s->popPacket(t.ids[0], b)) {
      if (callerSeals && u.keys != nullptr) {
        EXPECT_EQ(u.keys, t.s->pathKeys(t.ids[0]).get());
        u.keys->SealInPlace(b, u.pn, crypto::Lane::kWorker);
        r.unsealed++;
      }
      r.packets.push_back(b);
    }
    t.now += 1ms;
  }
  r.bytesSent = t.s->Stats(t.now).BytesSent;
  return r;
}

TEST(Offload, PacketsSealedByTheCallerAreTheBytesTheCoreWouldHaveSealed) {
  const Sent ref = Send(false, false);
  ASSERT_GE(ref.packets.size(), 10u);
  std::uint64_t total = 0;
  for (const base::Bytes& p : ref.packets) total += p.size();
  EXPECT_EQ(ref.bytesSent, total);
  KeyPairs keys = MakeKeys();
  for (const base::Bytes& p : ref.packets) Decode(*keys.server, p);  // each one opens

  struct Case {
    const char* name;
    bool defer, callerSeals;
    bool handsOut;  // whether packets come out unsealed
  };
  const Case cases[] = {
      {"inline core, caller's pop", false, true, false},
      {"deferring core, plain pop seals", true, false, false},
      {"deferring core, caller seals", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent r = Send(c.defer, c.callerSeals);
    EXPECT_EQ(r.unsealed, c.handsOut ? r.packets.size() : 0u);
    EXPECT_EQ(r.bytesSent, ref.bytesSent);
    ASSERT_EQ(r.packets.size(), ref.packets.size());
    for (std::size_t i = 0; i < r.packets.size(); i++) {
      ASSERT_TRUE(r.packets[i] == ref.packets[i]) << "packet " << i << " differs";
    }
  }
}

// The goodbye of Close is queued unsealed too, and seals to a packet the peer opens.
TEST(Offload, TheGoodbyeOfADeferringCoreIsSealedByTheCaller) {
  Config cfg;
  cfg.DeferSeal = true;
  Single t(cfg);
  t.s->onTimer(t.now);
  DrainDecoded(*t.s, t.ids[0], *t.keys.server);
  (void)t.s->Close(t.now);
  base::Bytes b;
  Session::Unsealed u;
  ASSERT_TRUE(t.s->popPacket(t.ids[0], b, u));
  ASSERT_NE(u.keys, nullptr);
  u.keys->SealInPlace(b, u.pn);
  Decoded d = Decode(*t.keys.server, b);
  EXPECT_EQ(d.pn, u.pn);
  EXPECT_TRUE(d.Has(wire::kTypeClose));
  EXPECT_FALSE(t.s->popPacket(t.ids[0], b, u));
}

// A packet opened elsewhere: one that did not authenticate changes nothing on a datagram
// path and ends a stream path, as onPacket does; a genuine one counts once, its replay not.
TEST(Offload, PacketsOpenedElsewhereGetTheChecksOfOnPacket) {
  for (bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "stream path" : "datagram path");
    Single t({}, 1, reliable);
    t.s->onTimer(t.now);
    DrainDecoded(*t.s, t.ids[0], *t.keys.server);
    const base::Bytes genuine = SealFrames(*t.keys.server, 0, {Ping()});
    base::Bytes forged = genuine;
    forged[forged.size() - 1] ^= 1;
    const Stats before = t.s->Stats(t.now);
    ASSERT_FALSE(t.keys.client->Open(forged, crypto::Lane::kWorker));
    t.s->onOpened(t.ids[0], nullptr, forged.size(), t.now);
    const Stats after = t.s->Stats(t.now);
    EXPECT_EQ(after.PacketsRecv, before.PacketsRecv);
    EXPECT_EQ(after.BytesRecv, before.BytesRecv);
    if (reliable) {
      EXPECT_EQ(t.s->NumPaths(), 0) << "a stream path that fails to authenticate is broken";
      continue;
    }
    EXPECT_EQ(t.s->NumPaths(), 1);
    EXPECT_FALSE(t.s->Done());
    for (int round = 0; round < 2; round++) {
      base::Bytes copy = genuine;
      base::Result<crypto::Opened> o = t.keys.client->Open(copy, crypto::Lane::kWorker);
      ASSERT_TRUE(o);
      t.s->onOpened(t.ids[0], &*o, copy.size(), t.now);
      EXPECT_EQ(t.s->Stats(t.now).PacketsRecv, before.PacketsRecv + 1)
          << (round == 0 ? "the genuine packet counts" : "its replay does not");
    }
  }
}

// A server's path that no authenticated packet reached sends nothing, however many forged
// ones arrive; the first genuine one lets its probe go.
TEST(Offload, ForgedPacketsOpenedElsewhereLetNothingGoOutOnAnUnprovenPath) {
  Single t({}, 1, false, /*isClient=*/false);
  const int id = t.ids[0];
  base::Bytes genuine = SealFrames(*t.keys.client, 0, {Ping(), StreamF(0, 0, std::string(1000, 'p'))});
  for (int i = 0; i < 20; i++) t.s->onOpened(id, nullptr, genuine.size(), t.now);
  t.s->onTimer(t.now);
  EXPECT_TRUE(DrainDecoded(*t.s, id, *t.keys.client).empty());
  base::Result<crypto::Opened> o = t.keys.server->Open(genuine, crypto::Lane::kWorker);
  ASSERT_TRUE(o);
  t.s->onOpened(id, &*o, genuine.size(), t.now);
  t.s->onTimer(t.now);
  EXPECT_FALSE(DrainDecoded(*t.s, id, *t.keys.client).empty());
}

}  // namespace
}  // namespace mirvak::session
