#pragma once
// A bounded multi-producer queue whose producers never block: a full queue
// refuses the item. Lock-free ring (sequence numbers per slot); the single
// consumer sleeps until its deadline, or until the queue is an eighth full so
// that a burst cannot overflow it. Producers therefore make no system call
// for a trickle of items.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qor::observability::detail {

template <class T>
class BoundedQueue {
 public:
  // `notify`: whether a sleeping consumer is woken at all (a pool polled with
  // try_pop_shared has no sleeper).
  explicit BoundedQueue(std::size_t capacity, bool notify = true)
      : capacity_(capacity),
        notify_(notify),
        wake_depth_(std::max<std::size_t>(1, capacity / 8)),
        slots_(std::make_unique<Slot[]>(capacity)) {
    for (std::size_t i = 0; i < capacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }

  // Offers the item without waiting; false when the queue is full.
  bool try_push(T&& item) {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % capacity_];
      std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::int64_t>(seq) - static_cast<std::int64_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.value = std::move(item);
          slot.seq.store(pos + 1, std::memory_order_release);
          if (notify_ && pos + 1 - head_.load(std::memory_order_relaxed) >= wake_depth_) wake();
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Single consumer.
  std::optional<T> try_pop() {
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    Slot& slot = slots_[head % capacity_];
    std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
    if (seq != head + 1) return std::nullopt;
    std::optional<T> out(std::move(slot.value));
    slot.value = T();
    slot.seq.store(head + capacity_, std::memory_order_release);
    head_.store(head + 1, std::memory_order_relaxed);
    return out;
  }

  // Any number of consumers (no sleeping with this one).
  std::optional<T> try_pop_shared() {
    std::uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % capacity_];
      std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::int64_t>(seq) - static_cast<std::int64_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::optional<T> out(std::move(slot.value));
          slot.value = T();
          slot.seq.store(pos + capacity_, std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Consumer: sleeps until an item may be there, `poke()` was called, or the
  // deadline passed.
  void wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!poked_ && depth() < wake_depth_) cv_.wait_until(lock, deadline);
    poked_ = false;
    sleeping_.store(false, std::memory_order_relaxed);
  }

  // Wakes the consumer whatever the queue holds (used for shutdown).
  void poke() {
    std::lock_guard lock(mutex_);
    poked_ = true;
    cv_.notify_one();
  }

 private:
  struct Slot {
    std::atomic<std::uint64_t> seq;
    T value;
  };

  std::uint64_t depth() const {
    return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_relaxed);
  }

  void wake() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mutex_);
      cv_.notify_one();
    }
  }

  const std::size_t capacity_;
  const bool notify_;
  const std::size_t wake_depth_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::atomic<bool> sleeping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool poked_ = false;
};

}  // namespace qor::observability::detail
