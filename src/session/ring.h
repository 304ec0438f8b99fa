#pragma once

// A growable first-in, first-out ring over one contiguous allocation. Popping never frees and
// pushing allocates only when the ring is full, so steady-state traffic allocates nothing.

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace mirvak::session {

template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  T& front() {
    assert(size_ > 0);
    return buf_[head_];
  }
  const T& front() const {
    assert(size_ > 0);
    return buf_[head_];
  }
  T& back() {
    assert(size_ > 0);
    return buf_[(head_ + size_ - 1) & mask()];
  }
  // The i-th element from the front.
  T& operator[](std::size_t i) {
    assert(i < size_);
    return buf_[(head_ + i) & mask()];
  }
  const T& operator[](std::size_t i) const {
    assert(i < size_);
    return buf_[(head_ + i) & mask()];
  }

  void push_back(T v) {
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) & mask()] = std::move(v);
    size_++;
  }
  // Inserts v before the front element.
  void push_front(T v) {
    if (size_ == buf_.size()) grow();
    head_ = (head_ + buf_.size() - 1) & mask();
    buf_[head_] = std::move(v);
    size_++;
  }
  // Removes the front element; its slot keeps the moved-from value (and any capacity it
  // owns) for reuse when `keep` is set, else it is reset to a default value.
  void pop_front(bool keep = false) {
    assert(size_ > 0);
    if (!keep) buf_[head_] = T{};
    head_ = (head_ + 1) & mask();
    size_--;
  }
  // The slot that the next push_back would fill, for callers that reuse its storage; commit
  // it with push_slot().
  T& next_slot() {
    if (size_ == buf_.size()) grow();
    return buf_[(head_ + size_) & mask()];
  }
  void push_slot() {
    assert(size_ < buf_.size());
    size_++;
  }
  void clear() {
    while (size_ > 0) pop_front();
  }

  // Removes the elements for which pred is true, keeping the order of the others.
  template <typename Pred>
  void erase_if(Pred pred) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < size_; i++) {
      T& v = (*this)[i];
      if (pred(v)) continue;
      if (out != i) (*this)[out] = std::move(v);
      out++;
    }
    while (size_ > out) {
      buf_[(head_ + size_ - 1) & mask()] = T{};
      size_--;
    }
  }

 private:
  std::size_t mask() const { return buf_.size() - 1; }
  void grow() {
    std::vector<T> next(buf_.empty() ? 8 : buf_.size() * 2);
    for (std::size_t i = 0; i < size_; i++) next[i] = std::move((*this)[i]);
    buf_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> buf_;  // size is zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace mirvak::session
