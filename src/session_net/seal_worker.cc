#include "session_net/seal_worker.h"

#include <atomic>

#include <asio/post.hpp>

#include "crypto/packet.h"
#include "session_net/context.h"

namespace mirvak::session {

namespace {
std::atomic<bool> gOffload{true};
}  // namespace

void SetSealOffload(bool on) { gOffload.store(on, std::memory_order_relaxed); }
bool SealOffload() { return gOffload.load(std::memory_order_relaxed); }

void sealBatch::SealAll() {
  for (std::size_t i = 0; i < n; i++) {
    if (seal[i]) keys->SealInPlace(bufs[i], pns[i]);
  }
}

SealWorker& SealWorker::Get() {
  static SealWorker w;
  return w;
}

SealWorker::~SealWorker() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  work_.notify_all();
  if (t_.joinable()) t_.join();
}

void SealWorker::Submit(sealBatch* b) {
  b->done = false;
  {
    std::lock_guard<std::mutex> l(m_);
    if (!t_.joinable()) t_ = std::thread([this] { run(); });
    b->next_ = nullptr;
    b->queued_ = true;
    if (tail_ != nullptr) {
      tail_->next_ = b;
    } else {
      head_ = b;
    }
    tail_ = b;
  }
  work_.notify_one();
}

void SealWorker::Cancel(sealBatch* b) {
  std::unique_lock<std::mutex> l(m_);
  if (b->queued_) {
    sealBatch** at = &head_;
    sealBatch* prev = nullptr;
    while (*at != b) {
      prev = *at;
      at = &(*at)->next_;
    }
    *at = b->next_;
    if (tail_ == b) tail_ = prev;
    b->queued_ = false;
    b->next_ = nullptr;
  }
  idle_.wait(l, [&] { return sealing_ != b; });
}

std::uint64_t SealWorker::Batches() const {
  std::lock_guard<std::mutex> l(m_);
  return batches_;
}

void SealWorker::run() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    work_.wait(l, [this] { return head_ != nullptr || stop_; });
    if (stop_) return;
    sealBatch* b = head_;
    head_ = b->next_;
    if (head_ == nullptr) tail_ = nullptr;
    b->next_ = nullptr;
    b->queued_ = false;
    sealing_ = b;
    l.unlock();
    b->SealAll();
    l.lock();
    sealing_ = nullptr;
    batches_++;
    // Posted under the lock, so that a Cancel that returned has no completion in flight
    // from here. The completion runs on the loop, after everything the worker wrote.
    asio::post(b->ex, [b] {
      b->done = true;
      b->bell->Ring();
    });
    idle_.notify_all();
  }
}

}  // namespace mirvak::session
