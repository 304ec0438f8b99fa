// The seal and open workers: jobs run in the order handed over, a job taken back before it
// ran never runs, batches sealed or opened there are the bytes of the loop's lane, and a
// forged packet fails there as it does on the loop.

#include "session_net/crypto_worker.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "session/harness.h"
#include "session_net/context.h"
#include "session_net/net_harness.h"

namespace mirvak::session {
namespace {

using testing::RunUntil;

// A job that notes its number, the first one held until released.
struct NoteJob final : workerJob {
  ~NoteJob() override { Release(); }
  int id = 0;
  std::vector<int>* order = nullptr;  // written on the worker, read once all are done
  std::atomic<bool>* hold = nullptr;
  void run() override {
    if (hold != nullptr) {
      while (hold->load()) std::this_thread::yield();
    }
    order->push_back(id);
  }
};

TEST(CryptoWorker, JobsRunInOrderAndOneTakenBackNeverRuns) {
  asio::io_context io;
  Bell bell(io.get_executor());
  std::vector<int> order;
  std::atomic<bool> hold{true};
  std::vector<std::unique_ptr<NoteJob>> jobs;
  for (int i = 0; i < 5; i++) {
    auto j = std::make_unique<NoteJob>();
    j->id = i;
    j->order = &order;
    j->ex = io.get_executor();
    j->bell = &bell;
    if (i == 0) j->hold = &hold;
    EXPECT_TRUE(j->Done()) << "a job never handed over is not with the worker";
    jobs.push_back(std::move(j));
  }
  CryptoWorker& w = CryptoWorker::Opener();
  for (auto& j : jobs) w.Submit(j.get());
  for (auto& j : jobs) EXPECT_FALSE(j->Done());
  w.Cancel(jobs[2].get());  // still queued behind the held one
  EXPECT_TRUE(jobs[2]->Done());
  hold = false;
  ASSERT_TRUE(RunUntil(io, [&] {
    for (auto& j : jobs) {
      if (!j->Done()) return false;
    }
    return true;
  }, 5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  // Completions arrive on the loop through the bell; a job gone before its completion ran
  // is left alone by it.
  jobs[4]->order = &order;
  w.Submit(jobs[4].get());
  ASSERT_TRUE(jobs[4]->SpinWhileRunning(std::chrono::seconds(5)) || RunUntil(io, [&] {
    return jobs[4]->Done();
  }, 5s));
  jobs.clear();
  testing::RunFor(io, 20ms);
  EXPECT_EQ(order.size(), 5u);
}

TEST(CryptoWorker, BatchesSealedAndOpenedOnTheWorkersAreTheLoopsBytes) {
  asio::io_context io;
  Bell bell(io.get_executor());
  KeyPairs keys = MakeKeys(9);
  constexpr std::size_t kN = 40;
  // Packets of several lengths, sealed on the loop's lane and on the seal worker.
  sealBatch onWorker(kN);
  onWorker.ex = io.get_executor();
  onWorker.bell = &bell;
  onWorker.keys = keys.client;
  std::vector<base::Bytes> onLoop(kN);
  for (std::size_t i = 0; i < kN; i++) {
    base::Bytes p(crypto::kPacketOverhead + 17 * i + 1);
    for (std::size_t k = crypto::kHeaderSize; k < p.size() - crypto::kTagSize; k++) {
      p[k] = static_cast<std::uint8_t>(k * 7 + i);
    }
    onLoop[i] = p;
    keys.client->SealInPlace(onLoop[i], 1000 + i);
    onWorker.bufs[i] = p;
    onWorker.pns[i] = 1000 + i;
    onWorker.seal[i] = i != 5;  // one packet was sealed already and is left alone
  }
  onWorker.bufs[5] = onLoop[5];
  onWorker.n = kN;
  CryptoWorker::Sealer().Submit(&onWorker);
  ASSERT_TRUE(RunUntil(io, [&] { return onWorker.Done(); }, 5s));
  for (std::size_t i = 0; i < kN; i++) {
    ASSERT_TRUE(onWorker.bufs[i] == onLoop[i]) << "packet " << i;
  }

  // Opened on the open worker, every third one forged: only the genuine ones open, to the
  // plaintext the loop's lane gives.
  openBatch ob;
  ob.ex = io.get_executor();
  ob.bell = &bell;
  std::vector<base::Bytes> copies = onLoop;
  for (std::size_t i = 0; i < kN; i++) {
    if (i % 3 == 1) copies[i][copies[i].size() - 1 - i % crypto::kTagSize] ^= 0x40;
    openBatch::item& it = ob.Add();
    it.keys = keys.server;
    it.packet = copies[i];
  }
  CryptoWorker::Opener().Submit(&ob);
  ASSERT_TRUE(RunUntil(io, [&] { return ob.Done(); }, 5s));
  for (std::size_t i = 0; i < kN; i++) {
    base::Bytes mine = onLoop[i];
    base::Result<crypto::Opened> want = keys.server->Open(mine);
    ASSERT_TRUE(want);
    const openBatch::item& it = ob.items[i];
    if (i % 3 == 1) {
      EXPECT_FALSE(it.ok) << "forged packet " << i << " opened";
      continue;
    }
    ASSERT_TRUE(it.ok) << "packet " << i;
    EXPECT_EQ(it.opened.PN, 1000 + i);
    EXPECT_TRUE(std::equal(it.opened.Plaintext.begin(), it.opened.Plaintext.end(),
                           want->Plaintext.begin(), want->Plaintext.end()))
        << "packet " << i;
  }
}

}  // namespace
}  // namespace mirvak::session
