// The session core's bulk rate: a client core and a server core on one thread exchange one
// bulk stream in memory, sealing and opening every packet, over a virtual link (fast enough
// that the cores, not the link, set the pace). BM_SealThenOpen/1350 seals and opens one
// 1350-byte packet per iteration, the rate 1/(1/seal rate + 1/open rate) of BM_Seal/1350 and
// BM_Open/1350; the ratio of the two is printed after the run. "allocs/iter" and
// "allocs/packet" show that the steady state allocates nothing per packet, without loss
// (BM_SessionBulk/0) and with 1 % of the packets lost each way (BM_SessionBulk/10), where
// the receiver holds data out of order and the sender retransmits.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "crypto/noise.h"
#include "crypto/packet.h"
#include "session/ring.h"
#include "session/session.h"
#include "session_keys.h"

namespace mirvak::bench {
namespace {

using namespace std::chrono_literals;
using session::Session;

// A one-way virtual link: packets leave at its rate and arrive after its delay. Buffers are
// pooled, so carrying packets allocates nothing once warm.
class Link {
 public:
  // lossPerMille of the packets (drawn from a fixed sequence) never arrive.
  Link(double bytesPerSecond, base::Duration delay, int lossPerMille = 0)
      : rate_(bytesPerSecond), delay_(delay), loss_(lossPerMille) {}

  // Moves every packet queued on the session's path onto the link.
  void take(Session& s, int pathID, base::TimePoint now) {
    for (;;) {
      Entry* e = get();
      if (!s.popPacket(pathID, e->pkt)) {
        pool_.push_back(e);
        return;
      }
      const base::TimePoint start = std::max(now, free_);
      free_ = start + base::Duration(static_cast<base::Duration::rep>(
                          static_cast<double>(e->pkt.size()) / rate_ * 1e9));
      e->at = free_ + delay_;
      if (lost()) {
        pool_.push_back(e);
        continue;
      }
      q_.push_back(e);
    }
  }
  // Delivers what has arrived by now.
  void deliver(Session& to, int pathID, base::TimePoint now) {
    while (!q_.empty() && q_.front()->at <= now) {
      Entry* e = q_.front();
      q_.pop_front(true);
      to.onPacket(pathID, e->pkt, now);
      pool_.push_back(e);
    }
  }
  base::TimePoint next() const { return q_.empty() ? base::TimePoint::max() : q_.front()->at; }
  ~Link() {
    while (!q_.empty()) {
      delete q_.front();
      q_.pop_front();
    }
    for (Entry* e : pool_) delete e;
  }

 private:
  struct Entry {
    base::TimePoint at;
    base::Bytes pkt;
  };
  bool lost() {
    if (loss_ == 0) return false;
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return static_cast<int>(rng_ % 1000) < loss_;
  }
  Entry* get() {
    if (pool_.empty()) return new Entry();
    Entry* e = pool_.back();
    pool_.pop_back();
    return e;
  }
  double rate_;
  base::Duration delay_;
  int loss_;
  std::uint64_t rng_ = 0x2545F4914F6CDD1Dull;
  base::TimePoint free_{};
  session::Ring<Entry*> q_;
  std::vector<Entry*> pool_;
};

// A client and a server core joined by one datagram path in each direction.
struct Bulk {
  explicit Bulk(int lossPerMille = 0)
      : keys(MakeSessionKeys(0x11, 0x22)),
        up(4e9, 200us, lossPerMille),
        down(4e9, 200us, lossPerMille) {
    session::Config cfg;
    cfg.NoPadding = true;
    cfg.OnStream = [this](std::shared_ptr<session::Stream> st) { rx = std::move(st); };
    client = Session::newSession(keys.client, true, session::kDefaultStreamWindow, cfg, now);
    server = Session::newSession(keys.server, false, session::kDefaultStreamWindow, cfg, now);
    cp = client->addPath("udp", false, 1350, keys.client, false, now);
    sp = server->addPath("udp", false, 1350, keys.server, false, now);
    tx = *client->OpenStream("bulk:1");
    data.assign(64 * 1024, 0x5a);
    sink.resize(256 * 1024);
  }

  // Runs until `bytes` more have been read at the server.
  void transfer(std::uint64_t bytes) {
    const std::uint64_t goal = received + bytes;
    while (received < goal) {
      // The writer keeps the stream's buffer full.
      for (;;) {
        auto w = tx->Write(data);
        if (!w || *w == 0) break;
      }
      if (client->wakePending() || now >= client->nextWake()) client->onTimer(now);
      up.take(*client, cp, now);
      if (server->wakePending() || now >= server->nextWake()) server->onTimer(now);
      down.take(*server, sp, now);
      // The reader consumes everything that arrived.
      if (rx) {
        for (;;) {
          auto r = rx->Read(sink);
          if (!r || *r == 0) break;
          received += *r;
        }
      }
      if (client->wakePending() || server->wakePending()) continue;
      base::TimePoint t =
          std::min({up.next(), down.next(), client->nextWake(), server->nextWake()});
      if (t > now) now = t;
      up.deliver(*server, sp, now);
      down.deliver(*client, cp, now);
      if (client->Done() || server->Done()) std::abort();
    }
  }

  SessionKeys keys;
  base::TimePoint now = base::TimePoint(std::chrono::hours(1000));
  Link up, down;
  std::unique_ptr<Session> client, server;
  int cp = -1, sp = -1;
  std::shared_ptr<session::Stream> tx, rx;
  base::Bytes data, sink;
  std::uint64_t received = 0;
};

// state.range(0): packets lost per thousand, each way. With loss the receiver holds data
// out of order and the sender retransmits; that must not allocate per packet either.
void BM_SessionBulk(benchmark::State& state) {
  Bulk b(static_cast<int>(state.range(0)));
  constexpr std::uint64_t kChunk = 1 << 20;
  b.transfer(16 * kChunk);  // warm up: past startup, buffers and pools at their size
  const std::uint64_t sentBefore = b.client->Stats(b.now).PacketsSent;
  const std::uint64_t backBefore = b.server->Stats(b.now).PacketsSent;
  const base::TimePoint virtBefore = b.now;
  AllocCounter allocs;
  for (auto _ : state) b.transfer(kChunk);
  allocs.Report(state);
  const double packets = static_cast<double>(b.client->Stats(b.now).PacketsSent - sentBefore);
  state.counters["allocs/packet"] =
      benchmark::Counter(packets > 0 ? state.counters["allocs/iter"].value *
                                           static_cast<double>(state.iterations()) / packets
                                     : 0);
  // Packets the receiving side sent (ACKs) per data packet.
  state.counters["back/packet"] = benchmark::Counter(
      packets > 0 ? static_cast<double>(b.server->Stats(b.now).PacketsSent - backBefore) / packets
                  : 0);
  state.counters["virtual_MBps"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kChunk) /
                         std::chrono::duration<double>(b.now - virtBefore).count() / 1e6);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_SessionBulk)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

// One 1350-byte packet sealed and opened per iteration: the reference for the bulk rate.
void BM_SealThenOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  SessionKeys k = MakeSessionKeys(0x11, 0x22);
  const base::Bytes plain(n, 0x33);
  base::Bytes buf;
  buf.reserve(n + crypto::kPacketOverhead);
  std::uint64_t pn = 0, failures = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    buf.clear();
    k.client->Seal(buf, pn++, plain);
    failures += !k.server->Open(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  allocs.Report(state);
  if (failures != 0) state.SkipWithError("open failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SealThenOpen)->Arg(1350);

const bool kRatios = RegisterRatio("BM_SessionBulk/0", "BM_SealThenOpen/1350");

}  // namespace
}  // namespace mirvak::bench
