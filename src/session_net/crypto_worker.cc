#include "session_net/crypto_worker.h"

#include <atomic>

#include <asio/post.hpp>

#include "session_net/context.h"

namespace mirvak::session {

namespace {
std::atomic<Offload> gOffload{Offload::kOff};
}  // namespace

void SetCryptoOffload(Offload mode) { gOffload.store(mode, std::memory_order_relaxed); }
Offload CryptoOffload() { return gOffload.load(std::memory_order_relaxed); }

CryptoWorker& CryptoWorker::Sealer() {
  static CryptoWorker w;
  return w;
}

CryptoWorker& CryptoWorker::Opener() {
  static CryptoWorker w;
  return w;
}

CryptoWorker::~CryptoWorker() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  work_.notify_all();
  if (t_.joinable()) t_.join();
}

namespace {
// How long the worker keeps looking for the next job before it sleeps: a loop that feeds
// it steadily hands over a batch every few tens of microseconds, and a sleep and wake-up
// per batch would cost about as much as the batch.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

bool workerJob::SpinWhileRunning(std::chrono::nanoseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Done()) return true;
    if (!running_.load(std::memory_order_acquire)) return Done();  // queued: no spin
    if (std::chrono::steady_clock::now() >= until) return false;
    for (int i = 0; i < 64; i++) cpuRelax();
  }
}

void workerJob::Release() {
  if (worker_ != nullptr) worker_->Cancel(this);
}

void CryptoWorker::Submit(workerJob* j) {
  j->worker_ = this;
  j->finished_.store(false, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> l(m_);
    if (!t_.joinable()) t_ = std::thread([this] { loop(); });
    j->next_ = nullptr;
    j->queued_ = true;
    if (tail_ != nullptr) {
      tail_->next_ = j;
    } else {
      head_ = j;
    }
    tail_ = j;
    queued_.fetch_add(1, std::memory_order_release);
  }
  work_.notify_one();
}

void CryptoWorker::Cancel(workerJob* j) {
  std::unique_lock<std::mutex> l(m_);
  if (j->queued_) {
    workerJob** at = &head_;
    workerJob* prev = nullptr;
    while (*at != j) {
      prev = *at;
      at = &(*at)->next_;
    }
    *at = j->next_;
    if (tail_ == j) tail_ = prev;
    j->queued_ = false;
    j->next_ = nullptr;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    j->finished_.store(true, std::memory_order_release);
  }
  idle_.wait(l, [&] { return running_ != j; });
}

std::uint64_t CryptoWorker::Jobs() const {
  std::lock_guard<std::mutex> l(m_);
  return jobs_;
}

void CryptoWorker::loop() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    if (head_ == nullptr && !stop_) {
      l.unlock();
      const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
      while (queued_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64; i++) cpuRelax();
      }
      l.lock();
    }
    work_.wait(l, [this] { return head_ != nullptr || stop_; });
    if (stop_) return;
    workerJob* j = head_;
    head_ = j->next_;
    if (head_ == nullptr) tail_ = nullptr;
    j->next_ = nullptr;
    j->queued_ = false;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    running_ = j;
    j->running_.store(true, std::memory_order_release);
    l.unlock();
    j->run();
    l.lock();
    jobs_++;
    j->finished_.store(true, std::memory_order_release);
    j->running_.store(false, std::memory_order_release);
    // Posted under the lock and before the job is let go, so that once Cancel has returned
    // no completion of the job can still be posted. The completion runs on the loop, after
    // everything the worker wrote, and does nothing if the job has gone meanwhile.
    asio::post(j->ex, [j, alive = std::weak_ptr<int>(j->alive_)] {
      if (!alive.expired()) j->bell->Ring();
    });
    running_ = nullptr;
    idle_.notify_all();
  }
}

sealBatch::~sealBatch() {
  Release();
}

void sealBatch::SealAll(crypto::Lane lane) {
  for (std::size_t i = 0; i < n; i++) {
    if (seal[i]) keys->SealInPlace(bufs[i], pns[i], lane);
  }
}

openBatch::~openBatch() {
  Release();
}

void openBatch::OpenAll(crypto::Lane lane) {
  for (std::size_t i = 0; i < n; i++) {
    item& it = items[i];
    base::Result<crypto::Opened> r = it.keys->Open(it.packet, lane);
    it.ok = r.ok();
    if (it.ok) it.opened = *r;
  }
}

void openBatch::Clear() {
  for (std::size_t i = 0; i < n; i++) {
    items[i].driver.reset();
    items[i].keys.reset();
  }
  n = 0;
  bytes = 0;
}

}  // namespace mirvak::session
