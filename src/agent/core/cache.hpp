#pragma once
// A map with a fixed number of entries that forgets the entry inserted first.
// No lock and no expiry: its owner serialises every lookup and insert.

#include <cstddef>
#include <deque>
#include <map>
#include <utility>

namespace qor::agent::cache {

template <class K, class V>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t capacity) : capacity_(capacity) {}

  // The stored value, or nullptr. A lookup never refreshes a key's place.
  const V* get(const K& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Stores the value. A new key in a full cache first evicts the oldest
  // inserted key; an existing key is replaced in place and keeps its age.
  void insert(K key, V value) {
    if (capacity_ == 0) return;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second = std::move(value);
      return;
    }
    if (entries_.size() >= capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    entries_.emplace(std::move(key), std::move(value));
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::deque<K> order_;  // keys by first insertion, oldest first
  std::map<K, V> entries_;
};

}  // namespace qor::agent::cache
