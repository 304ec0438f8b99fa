#pragma once

// Sealing write batches off the loop thread. A session's loop spends about half its time in
// the AEAD at full speed; the driver hands each large batch of unsealed packets (the core
// queues them so with Config::DeferSeal) to one worker thread per process, and builds the
// next batch while the worker seals this one. The loop writes the batch once it is sealed,
// so the order of each path's packets is kept and the connections stay on their loop.
//
// The worker thread starts with the first batch handed over, and sleeps on a condition
// variable whenever there is nothing to seal: an idle process gets no wake-ups from it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/bytes.h"

namespace mirvak::crypto {
class Keys;
}

namespace mirvak::session {

class Bell;

// The process-wide switch (on by default): whether drivers made from now on leave sealing
// to the worker for large batches. Off, the core seals every packet inline as it queues it.
void SetSealOffload(bool on);
bool SealOffload();
// A batch goes to the worker when its packets hold at least this many bytes (or when the
// driver has a batch there already, which keeps order and keeps one thread per keys); a
// smaller one, such as a ping and its answer, is sealed on the loop without a hand-off.
inline constexpr std::size_t kOffloadBytes = 8 * 1024;

// One batch of one path's packets, in order, under the path's keys. Its buffers are reused
// from batch to batch. Between Submit and the completion (done set on the loop), only the
// worker touches bufs, seal and pns; the loop touches nothing of it but `done`.
struct sealBatch {
  explicit sealBatch(std::size_t cap) : bufs(cap), pns(cap), seal(cap) {}
  std::vector<base::Bytes> bufs;
  std::vector<std::uint64_t> pns;
  std::vector<std::uint8_t> seal;  // whether packet i is still to be sealed
  std::size_t n = 0;
  std::shared_ptr<crypto::Keys> keys;  // kept alive while the batch holds unsealed packets

  // Seals the unsealed packets of the batch in place (on whatever thread calls it).
  void SealAll();

  // Completion, on the loop: `done` set and `bell` rung through `ex`.
  bool done = false;
  Bell* bell = nullptr;
  asio::any_io_executor ex;

 private:
  friend class SealWorker;
  sealBatch* next_ = nullptr;  // the worker's queue
  bool queued_ = false;
};

class SealWorker {
 public:
  // The process's worker (made on first use, its thread started with the first batch).
  static SealWorker& Get();
  ~SealWorker();
  SealWorker(const SealWorker&) = delete;
  SealWorker& operator=(const SealWorker&) = delete;

  // Queues b (b->done false) behind the batches handed over before it. Once b is sealed,
  // the worker posts its completion to b->ex: done = true, then b->bell->Ring().
  void Submit(sealBatch* b);
  // Forgets b: after this returns the worker neither touches b nor posts its completion.
  // Waits while the worker is sealing b. For owners that go away with a batch handed over.
  void Cancel(sealBatch* b);

  // Batches sealed so far (for benchmarks and tests).
  std::uint64_t Batches() const;

 private:
  SealWorker() = default;
  void run();

  mutable std::mutex m_;
  std::condition_variable work_;   // the worker waits here for batches
  std::condition_variable idle_;   // Cancel waits here for the batch in hand
  sealBatch* head_ = nullptr;
  sealBatch* tail_ = nullptr;
  sealBatch* sealing_ = nullptr;   // the batch in the worker's hands
  bool stop_ = false;
  std::uint64_t batches_ = 0;
  std::thread t_;
};

}  // namespace mirvak::session
