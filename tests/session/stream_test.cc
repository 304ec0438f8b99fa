// Streams and flow control: reassembly, windows, the send side's chunks, retransmission
// trimming, FIN handling, resets and the session budget.

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace mirvak::session {
namespace {

std::string ReadAll(Stream& st) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = st.Read(buf);
    if (!r || *r == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

// Stream data frames of the decoded packets, in order.
std::vector<wire::Frame> StreamFrames(const std::vector<Decoded>& pkts) {
  std::vector<wire::Frame> out;
  for (auto& d : pkts) {
    for (auto& f : d.frames) {
      if (f.Type == wire::kTypeStream) out.push_back(f);
    }
  }
  return out;
}

TEST(StreamRecv, OutOfOrderDataReassembles) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  const std::string a = "0123456789", b = "abcdefghij";
  t.Deliver({StreamF(0, 10, b)});
  EXPECT_FALSE(st->Readable());
  EXPECT_EQ(st->held(), 10);
  // A shorter second copy at the same offset does not replace the first.
  t.Deliver({StreamF(0, 10, "abc")});
  t.Deliver({StreamF(0, 0, a)});
  EXPECT_EQ(ReadAll(*st), a + b);
  EXPECT_EQ(st->held(), 0);
  EXPECT_EQ(t.s->recvHeld, 0);
  // Overlapping retransmissions add nothing.
  t.Deliver({StreamF(0, 5, "56789abcdefghij")});
  EXPECT_EQ(ReadAll(*st), "");
  t.Deliver({StreamF(0, 15, "fghijKLM", true)});
  EXPECT_EQ(ReadAll(*st), "KLM");
  std::uint8_t buf[4];
  auto r = st->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), kEOF));
}

// Out-of-order entries are recycled (node and buffer) between streams and losses: a reused
// entry must hold exactly its new bytes, whatever it held before.
TEST(StreamRecv, RecycledOutOfOrderEntriesCarryOnlyTheirNewBytes) {
  Single t;
  // Frame lengths per round, delivered last-first so that all but the first wait out of
  // order; the rounds alternate long and short frames so reused buffers shrink and grow.
  const std::vector<std::vector<std::size_t>> rounds = {
      {1300, 1300, 1300, 1300}, {7, 300, 1, 1299}, {1300, 2, 2, 2, 2, 2}, {50, 1300}};
  std::string all;
  for (std::size_t i = 0; i < 6000; i++) all.push_back(static_cast<char>('A' + (i * 7) % 53));
  for (std::size_t round = 0; round < rounds.size(); round++) {
    SCOPED_TRACE(round);
    auto st = *t.s->OpenStream("a:1");
    std::vector<std::pair<std::uint64_t, std::string>> frames;
    std::uint64_t off = 0;
    for (std::size_t len : rounds[round]) {
      frames.emplace_back(off, all.substr(off, len));
      off += len;
    }
    for (std::size_t i = frames.size(); i-- > 0;) {
      t.Deliver({StreamF(st->ID(), frames[i].first, frames[i].second)});
    }
    EXPECT_EQ(ReadAll(*st), all.substr(0, off));
    EXPECT_EQ(st->held(), 0);
  }
  EXPECT_GT(SessionPeer::pendingSpares(*t.s), 0u);
  // Spares that no stream needed for a while are given back.
  t.now += 1s;
  t.Tick();
  EXPECT_GT(SessionPeer::pendingSpares(*t.s), 0u);
  t.now += 3s;
  t.Tick();
  EXPECT_EQ(SessionPeer::pendingSpares(*t.s), 0u);
}

// Out-of-order entries cost memory beyond their bytes, so the session bounds their number
// (recvLimit / kPendingEntryCost) as well as their bytes: a peer sending single bytes with
// gaps between them gets the stream reset with code 3 long before it holds recvLimit bytes,
// and ordinary out-of-order data is unaffected.
TEST(StreamRecv, TinyOutOfOrderPiecesAreBoundedByTheirNumber) {
  Config cfg;
  cfg.RecvBuffer = 1 << 20;
  Single t(cfg);
  const std::int64_t maxEntries = cfg.RecvBuffer / kPendingEntryCost;
  auto a = *t.s->OpenStream("a:1");
  auto b = *t.s->OpenStream("b:1");
  auto c = *t.s->OpenStream("c:1");
  // Single bytes at odd offsets: every one is an entry of its own.
  auto islands = [&](Stream& st, std::int64_t n) {
    std::vector<wire::Frame> batch;
    for (std::int64_t i = 0; i < n; i++) {
      batch.push_back(StreamF(st.ID(), static_cast<std::uint64_t>(2 * i + 1), "x"));
      if (batch.size() == 100 || i == n - 1) {
        t.Deliver(batch);
        batch.clear();
      }
    }
  };
  islands(*a, maxEntries / 2);
  islands(*b, maxEntries / 2);
  EXPECT_FALSE(a->Err());
  EXPECT_FALSE(b->Err());
  EXPECT_EQ(t.s->pendingEntries, maxEntries);
  EXPECT_EQ(t.s->recvHeld, maxEntries);
  // The session's entries are used up: one more piece ahead of its stream is refused, on
  // whichever stream it comes.
  islands(*c, 1);
  ASSERT_TRUE(c->ResetInfo().has_value());
  EXPECT_EQ(c->ResetInfo()->Code, 3u);
  // Filling a's gaps in order hands over its bytes and frees its entries.
  std::vector<wire::Frame> fill;
  std::string expect;
  for (std::int64_t i = 0; i < maxEntries / 2; i++) {
    fill.push_back(StreamF(a->ID(), static_cast<std::uint64_t>(2 * i), "o"));
    expect += "ox";
    if (fill.size() == 100) {
      t.Deliver(fill);
      fill.clear();
    }
  }
  if (!fill.empty()) t.Deliver(fill);
  EXPECT_EQ(ReadAll(*a), expect);
  EXPECT_EQ(t.s->pendingEntries, maxEntries / 2);
  b->Reset(0);
  EXPECT_EQ(t.s->pendingEntries, 0);
  EXPECT_EQ(t.s->recvHeld, 0);
  // Ordinary out-of-order data, a few hundred datagram-sized pieces delivered last first.
  auto d = *t.s->OpenStream("d:1");
  std::string all;
  for (std::size_t i = 0; i < 700 * 1300; i++) all.push_back(static_cast<char>('a' + i % 23));
  for (std::size_t k = 700; k-- > 0;) {
    t.Deliver({StreamF(d->ID(), k * 1300, std::string_view(all).substr(k * 1300, 1300))});
  }
  EXPECT_FALSE(d->Err());
  EXPECT_EQ(ReadAll(*d), all);
  EXPECT_EQ(t.s->pendingEntries, 0);
}

TEST(StreamRecv, WindowEdgeAndFinRules) {
  Config cfg;
  cfg.StreamWindow = 1000;
  struct Case {
    const char* name;
    std::vector<wire::Frame> frames;
    std::string err;  // empty: accepted
  };
  const std::string k1000(1000, 'k'), a20(20, 'a');
  std::vector<Case> cases = {
      {"ends at the limit", {StreamF(0, 0, k1000)}, ""},
      {"one byte beyond", {StreamF(0, 1, k1000)}, "flow control: offset 1001 beyond window 1000"},
      {"fin moved",
       {StreamF(0, 0, a20, true), StreamF(0, 20, "abcde", true)},
       "FIN moved from 20 to 25"},
      {"same fin twice", {StreamF(0, 0, "ab", true), StreamF(0, 0, "ab", true)}, ""},
      {"data past the final size",
       {StreamF(0, 0, "ab", true), StreamF(0, 2, "cd")},
       "FIN moved from 2 to 4"},
  };
  for (auto& c : cases) {
    std::vector<std::string> logs;
    Config k = cfg;
    k.Logf = [&](std::string_view l) {
      if (l.starts_with("stream ")) logs.emplace_back(l);
    };
    Single t(k);
    auto st = *t.s->OpenStream("a:1");
    t.Deliver(c.frames);
    if (c.err.empty()) {
      EXPECT_FALSE(st->Err()) << c.name;
      EXPECT_TRUE(logs.empty()) << c.name;
    } else {
      ASSERT_TRUE(st->ResetInfo().has_value()) << c.name;
      EXPECT_EQ(st->ResetInfo()->Code, 2u) << c.name;
      ASSERT_EQ(logs.size(), 1u) << c.name;
      EXPECT_EQ(logs[0], "stream 0: " + c.err) << c.name;
    }
  }
}

TEST(StreamRecv, WindowRegrantAfterHalfIsRead) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  t.Run();
  const std::uint64_t w = 8 * 1024 * 1024;
  // Deliver 4 MiB + 1 byte and read it: the remaining window is then below half.
  const std::string chunk(1024, 'q');
  std::uint64_t off = 0;
  const std::uint64_t total = 4 * 1024 * 1024 + 1;
  std::uint8_t buf[1 << 16];
  std::size_t readTotal = 0;
  while (off < total) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - off));
    t.Deliver({StreamF(0, off, std::string_view(chunk).substr(0, n))});
    off += n;
    for (;;) {
      auto r = st->Read(buf);
      ASSERT_TRUE(r.ok());
      if (*r == 0) break;
      readTotal += *r;
    }
    if (readTotal < 4 * 1024 * 1024) {
      ASSERT_EQ(st->recvMax(), w) << "re-granted too early at " << readTotal;
    }
  }
  EXPECT_EQ(st->readOff(), total);
  EXPECT_EQ(st->recvMax(), total + w);
  auto& upd = SessionPeer::windowUpd(*t.s);
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_EQ(upd.at(0), total + w);
  // It goes out as one WINDOW frame.
  int windows = 0;
  for (auto& d : t.Run()) {
    for (auto& f : d.frames) {
      if (f.Type == wire::kTypeWindow) {
        windows++;
        EXPECT_EQ(f.StreamID, 0u);
        EXPECT_EQ(f.Offset, total + w);
      }
    }
  }
  EXPECT_EQ(windows, 1);
}

// A writer held back by the unsent limit is worth resuming (stream_io.h parks it until then)
// once half the limit is free, not for every packet's worth that goes out; and at once when
// the stream has sent all it may (here: all the peer's window allowed), so that the sender
// never idles for the writer. The writable callback itself still comes for every piece.
TEST(StreamSend, ParkedWriterIsWorthResumingOnceHalfTheUnsentLimitIsFree) {
  struct Case {
    const char* name;
    std::uint64_t window;  // the peer's send limit
  };
  for (const Case c : {Case{"open window", kDefaultStreamWindow}, Case{"window of 3000", 3000}}) {
    SCOPED_TRACE(c.name);
    Single t;
    t.s = Session::newSession(t.keys.client, true, c.window, Config{}, t.now);
    t.ids = {t.s->addPath("udp", false, 1350, t.keys.client, false, t.now)};
    auto st = *t.s->OpenStream("a:1");
    int writable = 0;
    st->SetWritableCallback([&] { writable++; });
    const std::string mib(1 << 20, 'm');
    ASSERT_EQ(*st->Write(base::AsBytes(mib)), kMaxUnsent);
    EXPECT_FALSE(st->WriteWorthResuming());
    std::uint64_t taken = 0;
    int pieces = 0;
    for (;;) {
      std::optional<Stream::Piece> p = st->nextChunk(1200);
      if (!p) break;
      taken += p->c.len;
      pieces++;
      { Session::Entry flush(*t.s); }  // delivers the notifications queued
      EXPECT_EQ(writable, pieces);
      EXPECT_TRUE(st->Writable());  // Write would take the room there is
      const bool allSent = taken == std::min<std::uint64_t>(c.window, kMaxUnsent);
      if (taken >= kWriterWakeRoom || allSent) {
        EXPECT_TRUE(st->WriteWorthResuming()) << "after " << taken << " bytes went out";
        break;
      }
      EXPECT_FALSE(st->WriteWorthResuming()) << "after " << taken << " bytes went out";
    }
    EXPECT_EQ(*st->Write(base::AsBytes(mib)), taken);
  }
}

TEST(StreamSend, WriteWithoutSendLimitBuffersUnsentCapThenWaits) {
  Single t;
  // The peer granted no window yet: build the session with a send limit of 0.
  t.s = Session::newSession(t.keys.client, true, 0, Config{}, t.now);
  t.ids = {t.s->addPath("udp", false, 1350, t.keys.client, false, t.now)};
  auto st = *t.s->OpenStream("a:1");
  int writable = 0;
  st->SetWritableCallback([&] { writable++; });
  const std::string mib(1 << 20, 'm');
  auto r = st->Write(base::AsBytes(mib));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 65536u);
  EXPECT_FALSE(st->Writable());
  EXPECT_EQ(*st->Write(base::AsBytes(mib)), 0u);
  // Nothing can go out: no STREAM frame.
  auto none = t.Run();
  EXPECT_TRUE(StreamFrames(none).empty());
  // A WINDOW frame lets data go out, which makes room for more writing.
  t.Deliver({WindowF(0, 5000)});
  auto pkts = t.RunPaced(100ms);
  auto sent = StreamFrames(pkts);
  std::uint64_t bytes = 0;
  for (auto& f : sent) bytes += f.Data.size();
  EXPECT_EQ(bytes, 5000u);
  EXPECT_GT(writable, 0);
  EXPECT_TRUE(st->Writable());
  EXPECT_EQ(*st->Write(base::AsBytes(mib)), 5000u);
  // Limits only grow.
  EXPECT_FALSE(st->onWindow(10));
  EXPECT_EQ(st->sendMax(), 5000u);
}

TEST(StreamSend, WriteAfterCloseWriteFails) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  EXPECT_EQ(*st->Write(base::AsBytes("hello")), 5u);
  EXPECT_FALSE(st->CloseWrite());
  EXPECT_FALSE(st->CloseWrite());  // always succeeds
  auto r = st->Write(base::AsBytes("more"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
  // The FIN follows the buffered data.
  auto pkts = t.Run();
  auto frames = StreamFrames(pkts);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::string(base::AsText(frames[0].Data)), "hello");
  EXPECT_TRUE(frames[0].FIN);
}

TEST(StreamSend, CloseResetsOnlyWhileThePeerIsStillSending) {
  for (bool peerFinished : {false, true}) {
    Single t;
    auto st = *t.s->OpenStream("a:1");
    t.Run();
    if (peerFinished) t.Deliver({StreamF(0, 0, "x", true)});
    EXPECT_FALSE(st->Close());
    int resets = 0;
    for (auto& d : t.Run()) {
      for (auto& f : d.frames) {
        if (f.Type == wire::kTypeReset) {
          resets++;
          EXPECT_EQ(f.Code, 0u);
        }
      }
    }
    EXPECT_EQ(resets, peerFinished ? 0 : 1);
    if (!peerFinished) {
      EXPECT_EQ(st->Err().Message(), "stream reset locally (code 0)");
      EXPECT_EQ(t.s->NumStreams(), 0);
    }
  }
}

TEST(StreamSend, RetransmissionTrimsAcknowledgedPrefix) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  const std::string data(1000, 'r');
  ASSERT_EQ(*st->Write(base::AsBytes(data)), 1000u);
  // Take the whole kilobyte as one chunk, as a packet would.
  auto first = st->nextChunk(5000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->c, (streamChunk{0, 0, 1000, false}));
  // The packet was lost, and the first 400 bytes were acknowledged through another copy.
  st->onLost(first->c);
  st->onAcked(streamChunk{0, 0, 400, false});
  EXPECT_EQ(st->sbase(), 400u);
  auto a = st->nextChunk(200);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->c, (streamChunk{0, 400, 200, false}));
  auto b = st->nextChunk(5000);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->c, (streamChunk{0, 600, 400, false}));
  EXPECT_EQ(std::string(base::AsText(b->data)), data.substr(600));
  EXPECT_FALSE(st->nextChunk(5000).has_value());
  // Bytes already acknowledged elsewhere are not resent.
  st->onLost(streamChunk{0, 100, 200, false});
  EXPECT_EQ(st->retxCount(), 0u);
  st->onAcked(streamChunk{0, 700, 100, false});
  st->onLost(streamChunk{0, 700, 100, false});
  EXPECT_EQ(st->retxCount(), 0u);
}

TEST(StreamSend, LostFinOnlyChunkReturnsUntilAcknowledged) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  ASSERT_EQ(*st->Write(base::AsBytes("abc")), 3u);
  auto d = st->nextChunk(100);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->c.fin);
  EXPECT_FALSE(st->CloseWrite());
  auto fin = st->nextChunk(100);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->c, (streamChunk{0, 3, 0, true}));
  EXPECT_FALSE(st->hasData());
  EXPECT_FALSE(st->copyChunk(fin->c, 100).has_value());  // a FIN alone is never copied
  st->onAcked(d->c);
  for (int round = 0; round < 2; round++) {
    st->onLost(fin->c);
    EXPECT_TRUE(st->hasData());
    auto again = st->nextChunk(100);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->c, (streamChunk{0, 3, 0, true}));
  }
  st->onAcked(fin->c);
  st->onLost(fin->c);  // a late loss report of an acknowledged FIN changes nothing
  EXPECT_FALSE(st->hasData());
}

TEST(StreamSend, CopyChunkLeavesStateAlone) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  ASSERT_EQ(*st->Write(base::AsBytes("0123456789")), 10u);
  ASSERT_FALSE(st->CloseWrite());
  auto c = st->nextChunk(100);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->c, (streamChunk{0, 0, 10, true}));
  auto part = st->copyChunk(c->c, 4);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->c, (streamChunk{0, 0, 4, false}));
  auto whole = st->copyChunk(c->c, 10);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->c, (streamChunk{0, 0, 10, true}));
  EXPECT_EQ(std::string(base::AsText(whole->data)), "0123456789");
  st->onAcked(streamChunk{0, 0, 3, false});
  auto trimmed = st->copyChunk(c->c, 100);
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(trimmed->c, (streamChunk{0, 3, 7, true}));
  EXPECT_FALSE(st->hasData());
  st->onAcked(c->c);
  EXPECT_FALSE(st->copyChunk(c->c, 100).has_value());
}

TEST(Budget, TakeGiveClose) {
  budget b(10);
  int woken = 0;
  b.setOnFree([&] { woken++; });
  EXPECT_EQ(b.take(4).n, 4u);
  EXPECT_EQ(b.take(100).n, 6u);
  auto none = b.take(1);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.n, 0u);
  b.give(0);
  b.give(-3);
  EXPECT_EQ(woken, 0);  // giving nothing wakes nobody
  b.give(5);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(b.take(100).n, 5u);
  b.close();
  auto closed = b.take(1);
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.n, 0u);
}

TEST(Budget, SessionBudgetBoundsAllStreamsAndWakesWriters) {
  Config cfg;
  cfg.SessionBuffer = 3000;
  Single t(cfg);
  auto a = *t.s->OpenStream("a:1");
  auto b = *t.s->OpenStream("b:1");
  const std::string data(2000, 'd');
  EXPECT_EQ(*a->Write(base::AsBytes(data)), 2000u);
  EXPECT_EQ(*b->Write(base::AsBytes(data)), 1000u);
  EXPECT_EQ(*b->Write(base::AsBytes(data)), 0u);
  EXPECT_FALSE(b->Writable());
  int bWritable = 0;
  b->SetWritableCallback([&] { bWritable++; });
  // Acknowledging a's bytes returns them to the budget and wakes b.
  auto pkts = t.Run();
  ASSERT_FALSE(pkts.empty());
  std::vector<wire::AckRange> all{{0, pkts.back().pn}};
  t.Deliver({AckF(all)});
  EXPECT_GT(bWritable, 0);
  EXPECT_TRUE(b->Writable());
  EXPECT_EQ(a->charged(), 0);
  EXPECT_EQ(*b->Write(base::AsBytes(data)), 2000u);
  // Resetting a stream gives its charge back.
  b->Reset(0);
  EXPECT_EQ(t.s->sendBudget.free(), 3000);
}

TEST(Budget, ReturnedBytesWakeOnlyTheWritersTheyServe) {
  Config cfg;
  cfg.SessionBuffer = 10000;
  Single t(cfg);
  auto a = *t.s->OpenStream("a:1");
  const std::string data(20000, 'd');
  ASSERT_EQ(*a->Write(base::AsBytes(data)), 10000u);
  std::vector<std::shared_ptr<Stream>> w;
  std::vector<int> woken(4, 0);
  for (int i = 0; i < 4; i++) {
    w.push_back(*t.s->OpenStream("w:1"));
    w[i]->SetWritableCallback([&woken, i] { woken[i]++; });
    ASSERT_EQ(*w[i]->Write(base::AsBytes(data)), 0u);  // queues for the budget
  }
  // 10000 bytes come back: each waiter may take up to 64 KiB, so only the first is woken.
  a->Reset(0);
  EXPECT_EQ(woken, (std::vector<int>{1, 0, 0, 0}));
  ASSERT_EQ(*w[0]->Write(base::AsBytes(data)), 10000u);
  EXPECT_EQ(woken, (std::vector<int>{1, 0, 0, 0}));
  // The next return wakes the next waiter in order.
  w[0]->Reset(0);  // (which tells writer 0 itself too)
  EXPECT_EQ(woken, (std::vector<int>{2, 1, 0, 0}));
  // Writer 1 never comes back: its claim lapses after two sender rounds and writer 2 gets
  // the bytes instead.
  t.Tick();
  EXPECT_EQ(woken, (std::vector<int>{2, 1, 0, 0}));
  t.Tick();
  EXPECT_EQ(woken, (std::vector<int>{2, 1, 1, 0}));
  // A woken writer that takes less than it might passes the rest on at once.
  ASSERT_EQ(*w[2]->Write(base::AsBytes(std::string_view(data).substr(0, 4000))), 4000u);
  EXPECT_EQ(woken, (std::vector<int>{2, 1, 1, 1}));
  ASSERT_EQ(*w[3]->Write(base::AsBytes(data)), 6000u);
  // Closing the session releases every writer still waiting.
  ASSERT_EQ(*w[1]->Write(base::AsBytes(data)), 0u);
  (void)t.s->Close(t.now);
  EXPECT_EQ(woken[1], 2);
  EXPECT_FALSE(w[1]->Write(base::AsBytes(data)).ok());
}

TEST(Budget, WokenWriterThatFindsTheBytesTakenKeepsItsTurn) {
  Config cfg;
  cfg.SessionBuffer = 10000;
  Single t(cfg);
  auto a = *t.s->OpenStream("a:1");
  const std::string data(20000, 'd');
  ASSERT_EQ(*a->Write(base::AsBytes(data)), 10000u);
  auto w0 = *t.s->OpenStream("w:1");
  auto w1 = *t.s->OpenStream("w:1");
  int woken0 = 0, woken1 = 0;
  w0->SetWritableCallback([&] { woken0++; });
  w1->SetWritableCallback([&] { woken1++; });
  ASSERT_EQ(*w0->Write(base::AsBytes(data)), 0u);
  ASSERT_EQ(*w1->Write(base::AsBytes(data)), 0u);
  auto other = *t.s->OpenStream("o:1");
  a->Reset(0);  // 10000 bytes back: w0 is woken
  ASSERT_EQ(woken0, 1);
  ASSERT_EQ(woken1, 0);
  // A writer that was not waiting takes the bytes before w0 comes back.
  ASSERT_EQ(*other->Write(base::AsBytes(data)), 10000u);
  ASSERT_EQ(*w0->Write(base::AsBytes(data)), 0u);
  // The next bytes go to w0 again, not to w1 behind it.
  other->Reset(0);
  EXPECT_EQ(woken0, 2);
  EXPECT_EQ(woken1, 0);
  EXPECT_EQ(*w0->Write(base::AsBytes(data)), 10000u);
}

TEST(StreamClosed, ReadGivesBufferedBytesThenSessionError) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  int readable = 0;
  st->SetReadableCallback([&] { readable++; });
  t.Deliver({StreamF(0, 0, "left over")});
  EXPECT_EQ(readable, 1);
  t.s->closeWithError(base::Error::New("boom"));
  EXPECT_EQ(readable, 2);
  EXPECT_EQ(ReadAll(*st), "left over");
  std::uint8_t buf[4];
  auto r = st->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "boom");
  // A stream that outlives its session fails cleanly.
  t.s.reset();
  auto w = st->Write(base::AsBytes("x"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "boom");
}

TEST(StreamClosed, ResetEmptiesReceiveBufferAtOnce) {
  Single t;
  auto st = *t.s->OpenStream("a:1");
  t.Deliver({StreamF(0, 0, "unread"), StreamF(0, 100, "ahead")});
  EXPECT_EQ(t.s->recvHeld, 11);
  t.Deliver({ResetF(0, 7)});
  EXPECT_EQ(t.s->recvHeld, 0);
  std::uint8_t buf[16];
  auto r = st->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stream reset by peer (code 7)");
  EXPECT_EQ(st->String(), "stream 0 → a:1");
  EXPECT_EQ(st->RemoteAddr(), "stream/0");
}

}  // namespace
}  // namespace mirvak::session
