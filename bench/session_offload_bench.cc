// Whether sealing a write batch on a second thread would pay. The loop thread of a session
// spends about half of its time sealing (client) or opening (server) at full speed, so a
// second thread could take that half, if handing a batch over and back costs little.
//
// BM_SealBatch/inline seals a batch of 43 packets of 1350 bytes (the veth run's average
// sendmmsg batch) on the calling thread. BM_SealBatch/worker hands the same batch to a
// worker thread, which seals it and hands it back (mutex and condition variable, one
// wake-up each way), and waits for it: the difference per batch is the hand-off cost.
// BM_SealBatchPipelined/N fills the next batch (copying the payload in, as the sender does,
// plus N nanoseconds of other per-packet work, spun) while the worker seals the previous
// one: the two-stage rate that a loop thread with N ns of its own work per packet would get,
// against BM_SealBatchInline/N, the same work and the seal on one thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/packet.h"
#include "session_keys.h"

namespace mirvak::bench {
namespace {

constexpr std::size_t kBatch = 43;
constexpr std::size_t kPacket = 1350;

using Batch = std::vector<base::Bytes>;

Batch makeBatch() { return Batch(kBatch, base::Bytes(kPacket, 0x42)); }

// Stands for the rest of the per-packet work on the loop thread: the payload copied in and
// `ns` nanoseconds of spinning.
void fill(Batch& b, const base::Bytes& payload, std::int64_t ns) {
  for (base::Bytes& p : b) {
    std::memcpy(p.data() + crypto::kHeaderSize, payload.data(),
                kPacket - crypto::kPacketOverhead);
    if (ns > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  }
}

void sealAll(crypto::Keys& k, Batch& b, std::uint64_t& pn) {
  for (base::Bytes& p : b) k.SealInPlace(p, pn++);
}

// One worker thread that seals the batch it is given and signals when done.
class Worker {
 public:
  explicit Worker(crypto::Keys& k) : keys_(k), t_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void start(Batch* b) {
    {
      std::lock_guard<std::mutex> l(m_);
      job_ = b;
      done_ = false;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return done_; });
  }

 private:
  void run() {
    std::uint64_t pn = 0;
    for (;;) {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return job_ != nullptr || stop_; });
      if (job_ == nullptr) return;
      Batch* b = job_;
      job_ = nullptr;
      l.unlock();
      sealAll(keys_, *b, pn);
      l.lock();
      done_ = true;
      cv_.notify_all();
    }
  }

  crypto::Keys& keys_;
  std::mutex m_;
  std::condition_variable cv_;
  Batch* job_ = nullptr;
  bool done_ = true;
  bool stop_ = false;
  std::thread t_;
};

void BM_SealBatch(benchmark::State& state) {
  const bool onWorker = state.range(0) != 0;
  SessionKeys k = MakeSessionKeys(0x11, 0x22);
  Batch b = makeBatch();
  std::uint64_t pn = 0;
  if (!onWorker) {
    for (auto _ : state) sealAll(*k.client, b, pn);
  } else {
    Worker w(*k.client);
    for (auto _ : state) {
      w.start(&b);
      w.wait();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetLabel(onWorker ? "worker" : "inline");
}
BENCHMARK(BM_SealBatch)->Arg(0)->Arg(1)->UseRealTime();

// state.range(0): nanoseconds of other loop-thread work per packet.
void BM_SealBatchInline(benchmark::State& state) {
  SessionKeys k = MakeSessionKeys(0x11, 0x22);
  Batch b = makeBatch();
  const base::Bytes payload(kPacket, 0x5a);
  std::uint64_t pn = 0;
  for (auto _ : state) {
    fill(b, payload, state.range(0));
    sealAll(*k.client, b, pn);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_SealBatchInline)->Arg(1000)->Arg(2000)->UseRealTime();

void BM_SealBatchPipelined(benchmark::State& state) {
  SessionKeys k = MakeSessionKeys(0x11, 0x22);
  Batch a = makeBatch(), b = makeBatch();
  const base::Bytes payload(kPacket, 0x5a);
  Worker w(*k.client);
  Batch* cur = &a;
  Batch* prev = &b;
  bool started = false;
  for (auto _ : state) {
    fill(*cur, payload, state.range(0));
    if (started) w.wait();  // the previous batch is sealed (and would be written now)
    w.start(cur);
    started = true;
    std::swap(cur, prev);
  }
  if (started) w.wait();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_SealBatchPipelined)->Arg(1000)->Arg(2000)->UseRealTime();

}  // namespace
}  // namespace mirvak::bench
