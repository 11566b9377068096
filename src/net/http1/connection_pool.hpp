#pragma once
// Idle client connections kept for reuse, one implementation for every
// client pool: the pooled HTTP/1.1 client (per origin) and the ingress's
// backend pool (per endpoint).
//
// Connections are grouped by key. Each group keeps its idle connections in
// shards (one per event loop that runs connections, or just one), each under
// a lock of its own, so loops give back and take connections without waiting
// for each other. A connection is taken newest first, from the caller's
// shard first and then from the others; one idle longer than the idle
// timeout, or found unusable, is dropped instead. Giving one back is refused
// past the group's or the pool's idle limit, or once the group was closed.
//
// LeasePermits bounds the connections of a group in use at once, with a
// bounded wait for a permit.
//
//   IdlePool<Origin, OriginHash, std::unique_ptr<Conn>> pool({.per_key = 8, .total = 256,
//                                                            .idle_timeout = 30s});
//   auto group = pool.group(origin);
//   auto conn = pool.take(*group, 0, usable, drop);   // or open a new one
//   if (!pool.put(*group, 0, conn)) close(conn);

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor::net::http1 {

struct IdlePoolLimits {
  std::size_t per_key = 8;  // idle in one group
  std::size_t total = 256;  // idle in the whole pool
  std::chrono::milliseconds idle_timeout{30'000};
};

// Takes one place under `limit` in `count`.
inline bool reserve_place(std::atomic<std::size_t>& count, std::size_t limit) {
  auto current = count.load(std::memory_order_relaxed);
  while (current < limit) {
    if (count.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

struct NoGroupData {};

template <class Key, class Hash, class Handle, class GroupData = NoGroupData>
class IdlePool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Idle {
    Handle handle;
    Clock::time_point since;
  };
  // One loop's idle connections of a group, oldest at the front.
  struct Shard {
    std::mutex mutex;
    std::deque<Idle> queue;
  };
  struct Group {
    template <class... Args>
    Group(std::size_t shards, Args&&... args) : data(std::forward<Args>(args)...), shards(shards) {}
    GroupData data;
    std::vector<Shard> shards;
    std::atomic<std::size_t> idle_count{0};  // in all shards
    std::atomic<bool> open{true};

    // Every shard's lock, in order: for whoever looks at all of them at once
    // (the reaper, invalidation), so that nothing goes back meanwhile.
    std::vector<std::unique_lock<std::mutex>> lock_all() {
      std::vector<std::unique_lock<std::mutex>> locks;
      locks.reserve(shards.size());
      for (auto& shard : shards) locks.emplace_back(shard.mutex);
      return locks;
    }
  };

  IdlePool(IdlePoolLimits limits, std::size_t shards) : limits_(limits), shards_(shards) {}

  const IdlePoolLimits& limits() const { return limits_; }
  std::size_t shards() const { return shards_; }
  // Idle connections in all groups.
  std::size_t idle() const { return idle_.load(std::memory_order_relaxed); }

  // Groups currently kept (closed and reaped ones are gone).
  std::size_t group_count() const { return group_count_.load(std::memory_order_relaxed); }

  // The group of `key`, made (with `args` for its data) when there is none.
  // Looked up by the key as it is: the key is copied only for a new group.
  template <class... Args>
  std::shared_ptr<Group> group(const Key& key, Args&&... args) {
    std::lock_guard lock(groups_mutex_);
    auto found = groups_.find(key);
    if (found != groups_.end()) return found->second;
    auto made = std::make_shared<Group>(shards_, std::forward<Args>(args)...);
    groups_.emplace(key, made);
    group_count_.store(groups_.size(), std::memory_order_relaxed);
    return made;
  }

  // The group of `key` if there is one; none is made.
  std::shared_ptr<Group> find(const Key& key) {
    std::lock_guard lock(groups_mutex_);
    auto found = groups_.find(key);
    return found != groups_.end() ? found->second : nullptr;
  }

  // The newest idle connection of `group` that is not older than the idle
  // timeout and that `usable` accepts, from `shard` first; every other one
  // met on the way goes to `drop`. An empty handle when there is none.
  template <class Usable, class Drop>
  Handle take(Group& group, std::size_t shard, Usable&& usable, Drop&& drop) {
    const auto now = Clock::now();
    for (std::size_t k = 0; k < group.shards.size(); ++k) {
      if (group.idle_count.load(std::memory_order_acquire) == 0) break;
      auto& idle_shard = group.shards[(shard + k) % group.shards.size()];
      std::unique_lock lock(idle_shard.mutex);
      auto& queue = idle_shard.queue;
      while (!queue.empty()) {
        Idle c = std::move(queue.back());
        queue.pop_back();
        group.idle_count.fetch_sub(1, std::memory_order_acq_rel);
        idle_.fetch_sub(1, std::memory_order_relaxed);
        if (now - c.since > limits_.idle_timeout || !usable(c.handle)) {
          drop(std::move(c.handle));
          continue;
        }
        return std::move(c.handle);
      }
    }
    return Handle{};
  }

  // Keeps `handle` idle in `shard` of `group`, calling `queued(handle)` under
  // the shard's lock right before it is queued. False (the handle left with
  // the caller) past an idle limit or when the group was closed.
  template <class Queued>
  bool put(Group& group, std::size_t shard, Handle& handle, Queued&& queued) {
    auto& idle_shard = group.shards[shard];
    std::lock_guard lock(idle_shard.mutex);
    // Looked at under the lock: close() and reap() take every shard's lock
    // before they close a group.
    if (!group.open.load(std::memory_order_acquire)) return false;
    if (!reserve_place(group.idle_count, limits_.per_key)) return false;
    if (!reserve_place(idle_, limits_.total)) {
      group.idle_count.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    queued(handle);
    idle_shard.queue.push_back(Idle{std::move(handle), Clock::now()});
    return true;
  }

  // Closes the groups `concerned` picks: their idle connections go to
  // `closing` and nothing goes back to them any more. Returns how many.
  template <class Concerned>
  std::size_t close(Concerned&& concerned, std::vector<Handle>& closing) {
    std::size_t taken = 0;
    std::lock_guard lock(groups_mutex_);
    for (auto it = groups_.begin(); it != groups_.end();) {
      auto& group = *it->second;
      if (!concerned(group)) {
        ++it;
        continue;
      }
      group.open.store(false, std::memory_order_release);
      {
        const auto locks = group.lock_all();
        std::size_t here = 0;
        for (auto& shard : group.shards) {
          for (auto& c : shard.queue) closing.push_back(std::move(c.handle));
          here += shard.queue.size();
          shard.queue.clear();
        }
        group.idle_count.fetch_sub(here, std::memory_order_acq_rel);
        idle_.fetch_sub(here, std::memory_order_relaxed);
        taken += here;
      }
      it = groups_.erase(it);
    }
    group_count_.store(groups_.size(), std::memory_order_relaxed);
    return taken;
  }

  // Moves every idle connection older than the idle timeout, or that
  // `usable` no longer accepts, to `closing`, and forgets the groups left
  // with none idle that `unused` says nobody uses. Returns how many moved.
  template <class Usable, class Unused>
  std::size_t reap(Usable&& usable, Unused&& unused, std::vector<Handle>& closing) {
    const auto now = Clock::now();
    std::size_t taken = 0;
    std::lock_guard lock(groups_mutex_);
    for (auto it = groups_.begin(); it != groups_.end();) {
      auto& group = *it->second;
      bool remove = false;
      {
        const auto locks = group.lock_all();
        for (auto& shard : group.shards) {
          auto& queue = shard.queue;
          for (auto c = queue.begin(); c != queue.end();) {
            if (now - c->since > limits_.idle_timeout || !usable(c->handle)) {
              closing.push_back(std::move(c->handle));
              c = queue.erase(c);
              group.idle_count.fetch_sub(1, std::memory_order_acq_rel);
              idle_.fetch_sub(1, std::memory_order_relaxed);
              ++taken;
            } else {
              ++c;
            }
          }
        }
        if (group.idle_count.load(std::memory_order_acquire) == 0 && unused(group)) {
          group.open.store(false, std::memory_order_release);
          remove = true;
        }
      }
      it = remove ? groups_.erase(it) : std::next(it);
    }
    group_count_.store(groups_.size(), std::memory_order_relaxed);
    return taken;
  }

 private:
  IdlePoolLimits limits_;
  std::size_t shards_;
  std::atomic<std::size_t> idle_{0};
  std::atomic<std::size_t> group_count_{0};  // groups_.size(), readable without the lock
  std::mutex groups_mutex_;
  std::unordered_map<Key, std::shared_ptr<Group>, Hash> groups_;
};

// The permits of one group: at most `n` connections in use at once, with a
// bounded wait in arrival order, kept per loop (shard): a permit given back
// on a loop goes to that loop's oldest waiter unless a waiter elsewhere has
// waited longer by more than a small slack. Handing it to another loop costs
// a wake-up of that thread and the hand-off of the connection; within the
// slack the order is the loop's own, beyond it arrival order holds.
class LeasePermits {
 public:
  LeasePermits(std::size_t n, std::size_t shards);

  // True when a permit was taken within `timeout`; `shard` is the caller's
  // loop.
  boost::asio::awaitable<bool> acquire(std::chrono::milliseconds timeout, std::size_t shard);
  // Gives a permit back on loop `shard`.
  void release(std::size_t shard);
  // No permit is taken and nobody waits.
  bool all_free() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qor::net::http1
