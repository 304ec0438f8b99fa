#pragma once

#include <openssl/crypto.h>

#include <utility>

namespace mirvak::base {

// Wiped<T> is a contiguous container of secret bytes (std::array or std::vector of bytes) that
// cleanses its bytes when it is destroyed, moved from, or overwritten, so a key or join secret
// leaves no copy in freed memory or in a finished coroutine frame. It is the container itself
// (derived from T), so spans, comparisons and data()/size() work unchanged. A std::vector that
// grows reallocates without wiping its old buffer: fill it once.
template <class T>
class Wiped : public T {
 public:
  Wiped() : T{} {}
  Wiped(const T& v) : T(v) {}  // NOLINT(google-explicit-constructor): stands in for T
  Wiped(T&& v) noexcept : T(std::move(v)) { cleanse(v); }
  Wiped(const Wiped& o) : T(o) {}
  Wiped(Wiped&& o) noexcept : T(std::move(static_cast<T&>(o))) { o.wipe(); }
  ~Wiped() { wipe(); }

  Wiped& operator=(const Wiped& o) {
    if (this != &o) {
      wipe();
      T::operator=(o);
    }
    return *this;
  }
  Wiped& operator=(Wiped&& o) noexcept {
    if (this != &o) {
      wipe();
      T::operator=(std::move(static_cast<T&>(o)));
      o.wipe();
    }
    return *this;
  }
  Wiped& operator=(const T& v) {
    wipe();
    T::operator=(v);
    return *this;
  }

  // Overwrites the bytes with zeros (their number stays).
  void wipe() noexcept { cleanse(*this); }

 private:
  static void cleanse(T& v) noexcept {
    if (v.size() != 0) OPENSSL_cleanse(v.data(), v.size() * sizeof(*v.data()));
  }
};

}  // namespace mirvak::base
