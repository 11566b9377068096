#pragma once
// TtlCache: a small map whose entries expire a fixed time after their
// insert and which never holds more than its capacity. When a new key arrives
// at a full cache, the entry used least recently is evicted (not the one that
// expires first): a hot entry survives a burst of one-off keys.
//
// Expired entries are not swept; they stay, and count against the capacity,
// until a get of their key or an eviction removes them. No synchronization of
// its own: the owner keeps each cache behind its own mutex.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"

namespace qor::base {

// Hash of fixed-size byte keys, such as the SHA-256 digest of an API key.
struct BytesHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
  }
};

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class TtlCache {
 public:
  // `capacity` is at least 1 in every use; a capacity of 0 behaves as 1.
  explicit TtlCache(std::size_t capacity, MonotonicClock clock = steady_monotonic_clock())
      : capacity_(capacity == 0 ? 1 : capacity), clock_(std::move(clock)) {}

  // A copy of the value under `key` while its entry has not expired; a hit
  // moves the entry's last use to now but never its expiry. A get at or after
  // the expiry removes the entry.
  std::optional<V> get(const K& key) {
    const auto now = clock_();
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now < it->second.expires_at) {
      touch(it->second);
      return it->second.value;
    }
    erase(it);
    return std::nullopt;
  }

  // What get would return, but only when that get would change nothing: the
  // entry has not expired and is already the one used last. Otherwise
  // nothing, and the caller does the get. Writes nothing, so readers that
  // share the cache under a shared lock may call it at once.
  std::optional<V> get_if_latest(const K& key) const {
    if (recency_.empty() || !KeyEqual{}(recency_.front(), key)) return std::nullopt;
    const auto it = entries_.find(key);
    if (it == entries_.end() || !(clock_() < it->second.expires_at)) return std::nullopt;
    return it->second.value;
  }
  // When the live entry under `key` expires; nothing for a missing or
  // expired one. Writes nothing, like get_if_latest.
  std::optional<MonotonicInstant> expiry(const K& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end() || !(clock_() < it->second.expires_at)) return std::nullopt;
    return it->second.expires_at;
  }
  // Stores `value` under `key` for `ttl`. Replacing a key evicts nothing and
  // resets its expiry and last use; a new key into a full cache first evicts
  // the entry whose last use lies furthest back, expired or not. A ttl beyond
  // the clock's range is clamped to the latest instant.
  template <class Rep, class Period>
  void insert(K key, V value, std::chrono::duration<Rep, Period> ttl) {
    auto it = entries_.find(key);
    if (it == entries_.end() && !entries_.empty() && entries_.size() >= capacity_) {
      evict_least_recently_used();
    }
    const auto expires_at = saturating_after(clock_(), ttl);
    if (it != entries_.end()) {
      it->second.value = std::move(value);
      it->second.expires_at = expires_at;
      touch(it->second);
    } else {
      recency_.push_front(key);
      entries_.emplace(std::move(key), Entry{std::move(value), expires_at, recency_.begin()});
    }
  }

  // Drops the entry under `key`; false when there was none.
  bool remove(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    erase(it);
    return true;
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  // Keys by last use, most recent first: eviction takes the back in O(1).
  // Uses at the same clock reading keep the order they happened in.
  using Recency = std::list<K>;

  struct Entry {
    V value;
    MonotonicInstant expires_at;
    typename Recency::iterator use;  // this key's place in recency_
  };
  using Map = std::unordered_map<K, Entry, Hash, KeyEqual>;

  void touch(Entry& entry) { recency_.splice(recency_.begin(), recency_, entry.use); }

  void erase(typename Map::iterator it) {
    recency_.erase(it->second.use);
    entries_.erase(it);
  }

  void evict_least_recently_used() { erase(entries_.find(recency_.back())); }

  std::size_t capacity_;
  MonotonicClock clock_;
  Recency recency_;
  Map entries_;
};

}  // namespace qor::base
