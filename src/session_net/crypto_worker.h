#pragma once

// Sealing and opening off the loop thread. A session's loop spends about half its time in
// the AEAD at full speed. The driver hands each large batch of unsealed packets (the core
// queues them so with Config::DeferSeal) to the process's seal worker and builds the next
// batch while the worker seals this one; the loop writes the batch once it is sealed, so
// each path's packets keep their order and the connections stay on their loop. A reader of
// many datagrams (the server's UDP listener) hands each large batch to the open worker and
// reads the next while the worker opens this one; the loop then gives the opened packets to
// their sessions in arrival order (Driver::DeliverOpened), which check them as ever.
//
// One thread per direction per process. Each starts with the first batch handed to it and
// sleeps on a condition variable whenever there is nothing to do: an idle process gets no
// wake-ups from them. Workers use the keys' worker lane (crypto::Lane::kWorker), so the
// loop may seal or open with the same keys meanwhile.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/bytes.h"
#include "crypto/packet.h"

namespace mirvak::session {

class Bell;
class CryptoWorker;
class Driver;

// The process-wide switch: whether drivers and readers made from now on hand batches to
// the workers. kOff (the default): the core seals each packet as it queues it and opens
// each as it arrives, on the loop. kLarge: full jobs go to the workers. kAll: every batch
// does, however small (for tests, which must see the workers used whatever the machine's
// speed). Off by default: on the links measured so far the hand-off has not yet bought
// more throughput than it costs in CPU per byte.
enum class Offload { kOff, kLarge, kAll };
void SetCryptoOffload(Offload mode);
Offload CryptoOffload();
// A batch goes to a worker only when it is a full job (kJobPackets packets, or kJobBytes)
// whose packets hold at least this many bytes; anything smaller (a ping and its answer, acknowledgements, a
// paced flow's quantum) is done on the loop without a hand-off, which would cost more.
inline constexpr std::size_t kOffloadBytes = 8 * 1024;
// How long a loop waits on its own thread for a batch the worker is busy with, rather than
// going through its reactor (a sleep and a wake-up); about what sealing or opening a full
// batch takes.
inline constexpr std::chrono::microseconds kLoopSpin{150};
// Packets per job: small enough that the loop writes (or delivers) the first of a burst
// while the worker is still on the next, which keeps the time a packet spends handed over
// well below a round trip on a fast link.
inline constexpr std::size_t kJobPackets = 32;
// A job of fewer packets is full too once they hold this many bytes (a stream connection's
// packets are up to 16 KiB).
inline constexpr std::size_t kJobBytes = 32 * 1024;
// Jobs of one writer (or reader) with the worker at once.
inline constexpr std::size_t kJobDepth = 4;

// A job for a worker: run on the worker thread, which then sets it done and rings bell on
// the loop through ex. Between Submit and Done() only the worker touches the job's data.
// A ring may come late (after the job was handed over again): waiters check Done().
struct workerJob {
  workerJob() = default;
  virtual ~workerJob() = default;
  workerJob(const workerJob&) = delete;
  workerJob& operator=(const workerJob&) = delete;

  // Whether the job is not with the worker (never handed over, or finished).
  bool Done() const { return finished_.load(std::memory_order_acquire); }
  // Waits on the calling thread, at most `limit`, while the worker runs the job (not while
  // it is only queued): a finished job then needs no trip through the loop's reactor.
  // Returns Done().
  bool SpinWhileRunning(std::chrono::nanoseconds limit) const;

  Bell* bell = nullptr;
  asio::any_io_executor ex;

 protected:
  // For the destructor of every job type: once the worker has been handed the job, waits
  // until the worker is done with it (also with posting its completion), or takes it back.
  void Release();

 private:
  friend class CryptoWorker;
  CryptoWorker* worker_ = nullptr;  // set by Submit
  virtual void run() = 0;
  // Gone with the job: a completion posted before the job went finds it expired.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::atomic<bool> finished_{true};
  std::atomic<bool> running_{false};
  workerJob* next_ = nullptr;  // the worker's queue
  bool queued_ = false;
};

class CryptoWorker {
 public:
  // The process's two workers (made on first use, each thread started with its first job).
  static CryptoWorker& Sealer();
  static CryptoWorker& Opener();
  ~CryptoWorker();
  CryptoWorker(const CryptoWorker&) = delete;
  CryptoWorker& operator=(const CryptoWorker&) = delete;

  // Queues j behind the jobs handed over before it; sets j->done false.
  void Submit(workerJob* j);
  // Forgets j: after this returns the worker neither touches j nor posts its completion.
  // Waits while the worker is running j. For owners that go away with a job handed over.
  void Cancel(workerJob* j);

  // Jobs run so far (for tests and benchmarks).
  std::uint64_t Jobs() const;

 private:
  CryptoWorker() = default;
  void loop();

  mutable std::mutex m_;
  std::condition_variable work_;  // the worker waits here for jobs
  std::condition_variable idle_;  // Cancel waits here for the job in hand
  workerJob* head_ = nullptr;
  workerJob* tail_ = nullptr;
  workerJob* running_ = nullptr;
  std::atomic<int> queued_{0};  // jobs in the queue, for the worker's spin between jobs
  bool stop_ = false;
  std::uint64_t jobs_ = 0;
  std::thread t_;
};

// One batch of one path's packets, in order, under the path's keys; buffers reused from
// batch to batch.
struct sealBatch final : workerJob {
  explicit sealBatch(std::size_t cap) : bufs(cap), pns(cap), seal(cap) {}
  ~sealBatch();
  std::vector<base::Bytes> bufs;
  std::vector<std::uint64_t> pns;
  std::vector<std::uint8_t> seal;  // whether packet i is still to be sealed
  std::size_t n = 0;
  std::shared_ptr<crypto::Keys> keys;  // kept alive while the batch holds unsealed packets

  // Seals the unsealed packets in place on this lane.
  void SealAll(crypto::Lane lane);

 private:
  void run() override { SealAll(crypto::Lane::kWorker); }
};

// Received datagrams of known paths, to be opened in place and then delivered in order.
struct openBatch final : workerJob {
  struct item {
    std::shared_ptr<Driver> driver;
    int pathID = -1;
    std::shared_ptr<crypto::Keys> keys;
    base::MutableByteView packet;
    bool ok = false;          // authenticated (after the open)
    crypto::Opened opened;    // when ok
  };
  openBatch() = default;
  ~openBatch();
  std::vector<item> items;  // only the first n are in use
  std::size_t n = 0;
  std::size_t bytes = 0;
  bool handed = false;  // for the reader: given to the worker in this read

  item& Add() {
    if (n == items.size()) items.resize(n + 64);
    return items[n++];
  }
  // Opens every packet in place on this lane.
  void OpenAll(crypto::Lane lane);
  // Drops what the batch holds (drivers, keys).
  void Clear();

 private:
  void run() override { OpenAll(crypto::Lane::kWorker); }
};

}  // namespace mirvak::session
