// The session record: configuration defaults, stream numbering, the dispatch of received
// frames, closing, statistics and both roles.

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace mirvak::session {
namespace {

TEST(Config, ZeroFieldsGetDefaultsOthersKept) {
  Config in;
  in.KeepAlive = 3s;
  in.NoPadding = true;
  const Config c = withDefaults(in);
  EXPECT_EQ(c.StreamWindow, 8u * 1024 * 1024);
  EXPECT_EQ(c.SessionBuffer, 16 * 1024 * 1024);
  EXPECT_EQ(c.RecvBuffer, 64 * 1024 * 1024);
  EXPECT_EQ(c.MaxStreams, 1024);
  EXPECT_EQ(c.KeepAlive, 3s);
  EXPECT_EQ(c.IdleTimeout, 60s);
  EXPECT_EQ(c.HandshakeTimeout, 15s);
  EXPECT_EQ(c.ResumeTimeout, 300s);
  EXPECT_TRUE(c.NoPadding);
  EXPECT_FALSE(c.SharedPathKeys);
  ASSERT_TRUE(static_cast<bool>(c.Logf));
  c.Logf("swallowed");  // an absent log function discards lines
}

TEST(Session, StreamNumbersFollowTheRole) {
  for (bool client : {true, false}) {
    Single t({}, 1, false, client);
    if (!client) {
      // A server's path sends freely once the peer has acknowledged a packet sent on it.
      t.Deliver({Ping()});
      auto probe = t.Run();
      ASSERT_FALSE(probe.empty());
      t.Deliver({AckF({{probe[0].pn, probe[0].pn}})});
      ASSERT_TRUE(SessionPeer::pathAt(*t.s, 0).validated);
    }
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; i++) {
      auto st = t.s->OpenStream("h:" + std::to_string(i));
      ASSERT_TRUE(st.ok());
      ids.push_back((*st)->ID());
    }
    if (client) {
      EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 2, 4}));
    } else {
      EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 3, 5}));
    }
    EXPECT_EQ(t.s->NumStreams(), 3);
    // The OPEN frames go out in order, with the destination unchanged.
    auto pkts = t.Run();
    std::vector<std::string> dests;
    for (auto& d : pkts) {
      for (auto& f : d.frames) {
        if (f.Type == wire::kTypeOpen) dests.push_back(f.Dest);
      }
    }
    EXPECT_EQ(dests, (std::vector<std::string>{"h:0", "h:1", "h:2"}));
  }
}

// A destination too long for any packet is refused: its OPEN frame could never be sent and
// would hold back every control frame behind it, while the packets meant to carry them go
// out as bare PINGs regardless of the window. The longest accepted one goes out at once.
TEST(Session, OpenStreamRefusesADestinationNoPacketCanCarry) {
  Single t;
  t.Run();
  t.Deliver({AckF({{0, SessionPeer::sendPN(*t.s) - 1}})});
  auto tooLong = t.s->OpenStream(std::string(kMaxDestLen + 1, 'x'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().Message(), "destination too long");
  const std::string longest(kMaxDestLen, 'y');
  auto a = t.s->OpenStream(longest);
  auto b = t.s->OpenStream("b:1");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->ID(), 0u);  // the refused one took no number
  std::vector<std::string> dests;
  for (auto& d : t.Run()) {
    for (auto& f : d.frames) {
      if (f.Type == wire::kTypeOpen) dests.push_back(f.Dest);
    }
  }
  EXPECT_EQ(dests, (std::vector<std::string>{longest, "b:1"}));
  EXPECT_TRUE(SessionPeer::control(*t.s).empty());
  EXPECT_FALSE(t.s->Done());
}

TEST(Session, PeerCloseEndsSessionAndLaterFramesOfThePacketStillCount) {
  Single t;
  auto st = t.s->OpenStream("a:1");
  ASSERT_TRUE(st.ok());
  t.Run();
  t.Deliver({CloseF("maintenance"), StreamF(0, 0, "tail", true)});
  EXPECT_TRUE(t.s->Done());
  EXPECT_EQ(t.s->Err().Message(), "closed by peer: maintenance");
  // The STREAM frame after the CLOSE was still delivered.
  std::uint8_t buf[16];
  auto r = (*st)->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "tail");
  auto again = t.s->OpenStream("a:2");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "closed by peer: maintenance");
  EXPECT_EQ(t.s->NumStreams(), 0);
}

TEST(Session, DuplicatePacketHandledOnce) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  t.Run();
  t.DeliverPN(5, {StreamF(0, 0, "abc")});
  const auto before = t.s->Stats(t.now);
  t.now += 1s;
  t.DeliverPN(5, {StreamF(0, 3, "def")});  // same number, other content: a duplicate
  const auto after = t.s->Stats(t.now);
  EXPECT_EQ(after.PacketsRecv, before.PacketsRecv);
  EXPECT_EQ(after.BytesRecv, before.BytesRecv);
  std::uint8_t buf[16];
  auto r = st->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3u);
  // Only the path's last-receive time moved.
  EXPECT_EQ(SessionPeer::pathAt(*t.s, 0).lastRecv, t.now);
}

TEST(Session, AckOnlyPacketIsRecordedWithoutAckDue) {
  Single t;
  t.Run();
  t.DeliverPN(0, {AckF({{0, 0}})});
  auto& rx = SessionPeer::rx(*t.s);
  EXPECT_TRUE(rx.got.contains(0));
  EXPECT_FALSE(rx.pending);
  EXPECT_EQ(t.s->Stats(t.now).PacketsRecv, 1u);
  // An empty packet elicits nothing either.
  t.DeliverPN(1, {});
  EXPECT_FALSE(rx.pending);
  t.DeliverPN(2, {Ping()});
  EXPECT_TRUE(rx.pending);
}

TEST(Session, UnknownStreamsAndOpensAreIgnoredByTheClient) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  t.Run();
  t.Deliver({StreamF(8, 0, "zzz"), ResetF(6, 2), OpenF(1, "evil:1"), WindowF(10, 100)});
  EXPECT_FALSE(t.s->Done());
  EXPECT_EQ(t.s->NumStreams(), 1);
  EXPECT_FALSE(st->Err());
  // A stream that finished and was forgotten ignores late frames too.
  t.Deliver({ResetF(0, 9)});
  EXPECT_EQ(t.s->NumStreams(), 0);
  t.Deliver({StreamF(0, 0, "late")});
  EXPECT_EQ(t.s->NumStreams(), 0);
  EXPECT_EQ(st->ResetInfo()->Code, 9u);
}

TEST(Session, NotListedResetSetsFlagOnce) {
  Single t;
  t.Deliver({ResetF(42, 4)});  // unknown stream: the flag is still set
  EXPECT_TRUE(t.s->TakeNotListed());
  EXPECT_FALSE(t.s->TakeNotListed());
  auto st = *t.s->OpenStream("x:1");
  t.Deliver({ResetF(st->ID(), 4)});
  EXPECT_TRUE(t.s->TakeNotListed());
  ASSERT_TRUE(st->ResetInfo().has_value());
  EXPECT_TRUE(st->ResetInfo()->Remote);
  EXPECT_EQ(st->Err().Message(), "stream reset by peer (code 4)");
  EXPECT_TRUE(base::Is(st->Err(), kStreamReset));
}

TEST(Session, MalformedSecondFrameClosesSessionFirstHasNoEffect) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  t.Run();
  base::Bytes plain;
  wire::Append(plain, StreamF(0, 0, "abc"));
  plain.push_back(0x2A);  // unknown frame type
  base::Bytes pkt;
  t.keys.server->Seal(pkt, 0, plain);
  t.s->onPacket(t.ids[0], pkt, t.now);
  EXPECT_TRUE(t.s->Done());
  EXPECT_TRUE(base::Is(t.s->Err(), wire::errMalformed));
  EXPECT_EQ(t.s->Err().Message(), "malformed frame: unknown type 0x2a");
  std::uint8_t buf[8];
  auto r = st->Read(buf);
  ASSERT_FALSE(r.ok());  // no data was delivered before the close
  EXPECT_EQ(r.error().Message(), t.s->Err().Message());
}

TEST(Session, CloseSaysByeOnEveryPathOnce) {
  Single t({}, 3);
  auto st = *t.s->OpenStream("a:1");
  t.Run();
  for (int id : t.ids) {
    base::Bytes b;
    while (t.s->popPacket(id, b)) {
    }
  }
  std::vector<std::pair<int, std::string>> removed;
  Hooks h;
  h.PathRemoved = [&](int id, const base::Error& e) { removed.emplace_back(id, e.Message()); };
  int closed = 0;
  h.Closed = [&] { closed++; };
  t.s->SetHooks(h);
  EXPECT_FALSE(t.s->Close(t.now));
  EXPECT_TRUE(t.s->Done());
  EXPECT_EQ(t.s->Err().Message(), "session closed");
  EXPECT_TRUE(base::Is(t.s->Err(), kSessionClosed));
  EXPECT_EQ(t.s->NumPaths(), 0);
  EXPECT_EQ(closed, 1);
  ASSERT_EQ(removed.size(), 3u);
  for (std::size_t i = 0; i < 3; i++) {
    auto pkts = DrainDecoded(*t.s, t.ids[i], *t.keys.server);
    ASSERT_EQ(pkts.size(), 1u) << "path " << i;
    ASSERT_EQ(pkts[0].frames.size(), 1u);
    EXPECT_EQ(pkts[0].frames[0].Type, wire::kTypeClose);
    EXPECT_EQ(pkts[0].frames[0].Code, 0u);
    EXPECT_EQ(pkts[0].frames[0].Reason, "bye");
  }
  // A waiting reader now sees the closing error.
  std::uint8_t buf[8];
  auto r = st->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "session closed");
  auto w = st->Write(base::AsBytes("x"));
  ASSERT_FALSE(w.ok());
  // The second Close does nothing.
  EXPECT_FALSE(t.s->Close(t.now));
  EXPECT_EQ(closed, 1);
  for (int id : t.ids) EXPECT_EQ(t.s->queued(id), 0u);
  auto o = t.s->OpenStream("b:2");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(), "session closed");
}

// The goodbye goes out on a path whose queue is full too: it is queued behind what waits
// there, as the last packet.
TEST(Session, CloseSaysByeOnAFullQueue) {
  Single t({}, 2);
  t.Run();
  for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
  path& full = SessionPeer::pathAt(*t.s, 0);
  while (full.out.hasRoom()) {
    full.out.slot(16).assign(16, 0);
    full.out.commit();
  }
  EXPECT_FALSE(t.s->Close(t.now));
  for (int id : t.ids) {
    SCOPED_TRACE(id);
    base::Bytes b, last;
    std::size_t n = 0;
    while (t.s->popPacket(id, b)) {
      n++;
      last = b;
    }
    EXPECT_EQ(n, id == t.ids[0] ? kQueueCap + 1 : 1u);
    Decoded d = Decode(*t.keys.server, last);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0].Type, wire::kTypeClose);
    EXPECT_EQ(d.frames[0].Reason, "bye");
  }
}

TEST(Session, StreamDataBreakingLimitsResetsOnlyThatStream) {
  struct Case {
    const char* name;
    std::vector<wire::Frame> frames;
    std::uint64_t code;
    std::string log;
  };
  Config cfg;
  cfg.StreamWindow = 100;
  cfg.RecvBuffer = 150;
  const std::string big(100, 'x');
  std::vector<Case> cases = {
      {"beyond window", {StreamF(0, 1, big)}, 2, "stream 0: flow control: offset 101 beyond window 100"},
      {"fin moved", {StreamF(0, 0, "ab", true), StreamF(0, 0, "abc", true)}, 2,
       "stream 0: FIN moved from 2 to 3"},
      {"overflow", {StreamF(0, ~std::uint64_t{0} - 1, "abc")}, 2,
       "stream 0: flow control: offset 18446744073709551614 + 3 overflows"},
  };
  for (auto& c : cases) {
    std::vector<std::string> logs;
    Config k = cfg;
    k.Logf = [&](std::string_view l) { logs.emplace_back(l); };
    Single t(k);
    auto st = *t.s->OpenStream("a:1");
    auto other = *t.s->OpenStream("b:1");
    t.Run();
    t.Deliver(c.frames);
    EXPECT_FALSE(t.s->Done()) << c.name;
    ASSERT_TRUE(st->ResetInfo().has_value()) << c.name;
    EXPECT_EQ(st->ResetInfo()->Code, c.code) << c.name;
    EXPECT_FALSE(st->ResetInfo()->Remote);
    EXPECT_FALSE(other->Err()) << c.name;
    ASSERT_FALSE(logs.empty()) << c.name;
    EXPECT_EQ(logs.back(), c.log);
    bool sawReset = false;
    for (auto& d : t.Run()) {
      for (auto& f : d.frames) {
        if (f.Type == wire::kTypeReset && f.StreamID == 0 && f.Code == c.code) sawReset = true;
      }
    }
    EXPECT_TRUE(sawReset) << c.name;
  }
}

TEST(Session, ReceiveLimitResetsWithCodeThree) {
  Config cfg;
  cfg.RecvBuffer = 150;
  Single t(cfg);
  auto a = *t.s->OpenStream("a:1");
  auto b = *t.s->OpenStream("b:1");
  t.Run();
  t.Deliver({StreamF(0, 0, std::string(100, 'a'))});
  EXPECT_EQ(t.s->recvHeld, 100);
  t.Deliver({StreamF(2, 0, std::string(60, 'b'))});
  ASSERT_TRUE(b->ResetInfo().has_value());
  EXPECT_EQ(b->ResetInfo()->Code, 3u);
  EXPECT_FALSE(a->Err());
  // Reading frees the limit for new data.
  std::uint8_t buf[100];
  ASSERT_EQ(*a->Read(buf), 100u);
  EXPECT_EQ(t.s->recvHeld, 0);
}

TEST(Session, ServerAdmitsPeerStreamsUpToMaxStreams) {
  Config cfg;
  cfg.MaxStreams = 2;
  std::vector<std::shared_ptr<Stream>> got;
  cfg.OnStream = [&](std::shared_ptr<Stream> st) { got.push_back(std::move(st)); };
  Single t(cfg, 1, false, /*isClient=*/false);
  // Data may arrive before its OPEN (the OPEN's packet was lost): it is kept, and the stream
  // is handed over when the OPEN arrives.
  t.Deliver({StreamF(0, 0, "early")});
  EXPECT_TRUE(got.empty());
  t.Deliver({OpenF(0, "dest:0")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Dest(), "dest:0");
  std::uint8_t buf[16];
  EXPECT_EQ(*got[0]->Read(buf), 5u);
  t.Deliver({OpenF(0, "dest:0")});  // a repeated OPEN changes nothing
  t.Deliver({OpenF(1, "mine:1")});  // our own parity: ignored
  t.Deliver({OpenF(2, "dest:2"), OpenF(4, "dest:4")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->Dest(), "dest:2");
  EXPECT_EQ(t.s->NumStreams(), 2);
  bool refused = false;
  for (auto& d : t.Run()) {
    for (auto& f : d.frames) {
      if (f.Type == wire::kTypeReset && f.StreamID == 4 && f.Code == 3) refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // A stream that was reset and forgotten is not brought back by a late OPEN.
  t.Deliver({ResetF(0, 0)});
  EXPECT_EQ(t.s->NumStreams(), 1);
  t.Deliver({OpenF(0, "dest:0")});
  EXPECT_EQ(t.s->NumStreams(), 1);
  EXPECT_EQ(got.size(), 2u);
}

TEST(Session, StatsSumPathsAndHideSickLabels) {
  Single t({}, 2);
  t.Run();
  auto s = t.s->Stats(t.now);
  ASSERT_EQ(s.Paths.size(), 2u);
  // A new UDP path has no estimate yet: 32 × 1350 bytes of window.
  EXPECT_EQ(s.Paths[0].Window, 43200);
  EXPECT_EQ(s.Window, 2 * 43200);
  EXPECT_EQ(s.SmoothedRTT, 333ms);
  EXPECT_GT(s.PacketsSent, 0u);
  EXPECT_EQ(s.Paths[0].PacketsSent + s.Paths[1].PacketsSent, s.PacketsSent);
  // Two paths of one label that die young hide the label until one lives 12 s.
  t.s->removePath(t.ids[0], base::Error::New("gone"), t.now + 1s);
  int a = t.s->addPath("udp", false, 1350, t.keys.client, true, t.now + 1s);
  t.s->removePath(a, base::Error::New("gone"), t.now + 2s);
  EXPECT_EQ(t.s->Stats(t.now + 2s).Paths.size(), 0u);
  EXPECT_EQ(t.s->Stats(t.now + 2s).Resumes, 1u);
  EXPECT_EQ(t.s->Stats(t.now + 13s).Paths.size(), 1u);
}

// A path removed because its dial left the config did not die young: however soon that
// happens, its label stays listed.
TEST(Session, PathsOfDroppedDialsDoNotHideTheirLabel) {
  Single t({}, 3);
  t.Run();
  t.s->removePath(t.ids[0], kEndpointDropped, t.now + 1s);
  t.s->removePath(t.ids[1], base::Error::Wrap("retired", kEndpointDropped), t.now + 2s);
  auto s = t.s->Stats(t.now + 2s);
  ASSERT_EQ(s.Paths.size(), 1u);
  EXPECT_EQ(s.Paths[0].ID, t.ids[2]);
  // Any other reason still counts.
  int a = t.s->addPath("udp", false, 1350, t.keys.client, true, t.now + 2s);
  t.s->removePath(a, base::Error::New("gone"), t.now + 3s);
  EXPECT_EQ(t.s->Stats(t.now + 3s).Paths.size(), 1u);
  int b = t.s->addPath("udp", false, 1350, t.keys.client, true, t.now + 3s);
  t.s->removePath(b, base::Error::New("gone"), t.now + 4s);
  EXPECT_EQ(t.s->Stats(t.now + 4s).Paths.size(), 0u);
}

// A peer that keeps sending data for ever-new streams past the limit makes the session owe a
// RESET for each. While nothing is sent (the peer acknowledges nothing, say) they pile up; at
// the bound the session ends with a protocol violation instead of holding them.
TEST(Session, PeerThatMakesTheSessionOweTooManyResetsIsClosed) {
  Config cfg;
  cfg.MaxStreams = 1;
  std::vector<std::shared_ptr<Stream>> got;
  cfg.OnStream = [&](std::shared_ptr<Stream> st) { got.push_back(std::move(st)); };
  Single t(cfg, 1, false, /*isClient=*/false);
  std::uint64_t id = 0;
  for (int packet = 0; packet < 200 && !t.s->Done(); packet++) {
    std::vector<wire::Frame> frames;
    for (int i = 0; i < 40; i++, id += 2) frames.push_back(StreamF(id, 0, "x"));
    t.Deliver(frames);
    ASSERT_LE(SessionPeer::control(*t.s).size(), kMaxControl);
  }
  ASSERT_TRUE(t.s->Done());
  EXPECT_TRUE(base::Is(t.s->Err(), kControlOverflow)) << t.s->Err().Message();
  EXPECT_EQ(id / 2, kMaxControl / 40 * 40 + 40) << "closed at the first frame past the bound";
}

TEST(Session, SeventhPathEvictsTheOneHeardFromLeast) {
  Single t({}, 6);
  // Path 3 has heard nothing since creation; the others received a packet later.
  for (int i = 0; i < 6; i++) {
    if (i == 3) continue;
    t.now += 1ms;
    t.Deliver({Ping()}, i);
  }
  std::vector<std::string> reasons;
  Hooks h;
  h.PathRemoved = [&](int id, const base::Error& e) {
    reasons.push_back(std::to_string(id) + " " + e.Message());
  };
  t.s->SetHooks(h);
  EXPECT_GE(t.s->addPath("udp", false, 1350, t.keys.client, true, t.now), 0);
  EXPECT_EQ(t.s->NumPaths(), 6);
  EXPECT_EQ(reasons, (std::vector<std::string>{"3 too many paths"}));
}

TEST(Session, StreamPathFailsOnBadPacketDatagramPathDropsIt) {
  for (bool reliable : {false, true}) {
    Single t({}, 1, reliable);
    base::Bytes junk(40, 0x55);
    t.s->onPacket(t.ids[0], junk, t.now);
    EXPECT_FALSE(t.s->Done());
    EXPECT_EQ(t.s->NumPaths(), reliable ? 0 : 1);
  }
}

TEST(Session, ClientWithoutPathClosesAfterResumeTimeout) {
  for (bool client : {true, false}) {
    Config cfg;
    cfg.ResumeTimeout = 10s;
    cfg.IdleTimeout = 1h;
    Single t(cfg, 1, false, client);
    t.Run();
    const base::TimePoint gone = t.now + 1s;
    t.s->removePath(t.ids[0], base::Error::New("read failed"), gone);
    t.now = gone + 10s;
    t.s->onTimer(t.now);
    EXPECT_FALSE(t.s->Done());
    if (client) {
      EXPECT_EQ(t.s->nextWake(), gone + 10s + 1ns);
    }
    t.now = gone + 10s + 1ns;
    t.s->onTimer(t.now);
    // Only a client gives up; a server session waits for its owner to end it.
    EXPECT_EQ(t.s->Done(), client);
    if (client) {
      EXPECT_EQ(t.s->Err().Message(), "could not resume within the resume timeout");
    }
  }
  // A path that joins in time keeps the session.
  Config cfg;
  cfg.ResumeTimeout = 10s;
  Single t(cfg);
  t.s->removePath(t.ids[0], base::Error::New("read failed"), t.now);
  t.now += 9s;
  EXPECT_GE(t.s->addPath("udp", false, 1350, t.keys.client, true, t.now), 0);
  t.now += 2s;
  t.s->onTimer(t.now);
  EXPECT_FALSE(t.s->Done());
}

TEST(Session, KickProbesEveryPath) {
  Single t({}, 2);
  t.Run();
  for (int id : t.ids) DrainDecoded(*t.s, id, *t.keys.server);
  t.Deliver({AckF({{0, 1}})});
  t.now += 1s;
  t.s->onTimer(t.now);
  for (int id : t.ids) EXPECT_TRUE(DrainDecoded(*t.s, id, *t.keys.server).empty());
  t.s->Kick();
  EXPECT_TRUE(t.s->wakePending());
  t.s->onTimer(t.now);
  for (int id : t.ids) {
    auto pkts = DrainDecoded(*t.s, id, *t.keys.server);
    ASSERT_EQ(pkts.size(), 1u) << "path " << id;
    EXPECT_TRUE(pkts[0].Has(wire::kTypePing));
  }
}

TEST(Session, PeerStreamNumbersSeenStayBounded) {
  Config cfg;
  std::vector<std::shared_ptr<Stream>> got;
  cfg.OnStream = [&](std::shared_ptr<Stream> st) { got.push_back(std::move(st)); };
  Single t(cfg, 1, false, /*isClient=*/false);
  // A peer that skips every other number and resets each stream at once.
  for (std::uint64_t k = 0; k < 3000; k++) {
    t.Deliver({OpenF(4 * k, "x:1"), ResetF(4 * k, 0)});
  }
  EXPECT_EQ(got.size(), 3000u);
  EXPECT_EQ(t.s->NumStreams(), 0);
  EXPECT_LE(SessionPeer::peerSeenRanges(*t.s), 1024u);
  // Old numbers, forgotten at the bottom of the set, still count as seen.
  t.Deliver({OpenF(0, "again:1"), OpenF(4 * 2999, "again:2")});
  EXPECT_EQ(got.size(), 3000u);
  // A new number is admitted.
  t.Deliver({OpenF(4 * 3000, "new:1")});
  EXPECT_EQ(got.size(), 3001u);
}

}  // namespace
}  // namespace mirvak::session
