#pragma once

// A small map kept in one vector, in insertion order. Erasing keeps the storage, so a map
// that is filled and emptied over and over (pending window updates) allocates nothing once
// it has grown to its working size. Lookups are linear: meant for a handful of entries.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace mirvak::session {

template <typename K, typename V>
class flatMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  bool empty() const { return v_.empty(); }
  std::size_t size() const { return v_.size(); }
  void clear() { v_.clear(); }

  iterator find(const K& k) {
    return std::find_if(v_.begin(), v_.end(), [&](const value_type& e) { return e.first == k; });
  }
  const_iterator find(const K& k) const {
    return std::find_if(v_.begin(), v_.end(), [&](const value_type& e) { return e.first == k; });
  }
  // Sets the value of k (adding it at the end when absent).
  void set(const K& k, V v) {
    auto it = find(k);
    if (it != v_.end()) {
      it->second = std::move(v);
    } else {
      v_.emplace_back(k, std::move(v));
    }
  }
  void erase(const K& k) {
    auto it = find(k);
    if (it != v_.end()) v_.erase(it);
  }
  iterator erase(iterator it) { return v_.erase(it); }
  const V& at(const K& k) const {
    auto it = find(k);
    if (it == v_.end()) throw std::out_of_range("flatMap::at");
    return it->second;
  }

 private:
  std::vector<value_type> v_;
};

}  // namespace mirvak::session
