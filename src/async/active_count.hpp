#pragma once
// A count of work in progress, raised and lowered from any thread, with a
// wait until it falls to zero (woken by the decrement that gets there, never
// by a clock). The ingress counts its open sessions and its listener tasks
// this way, and its drain waits on those counts.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "async/event.hpp"

namespace qor::async {

class ActiveCount {
 public:
  ActiveCount() = default;
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;

  // `n` more in progress.
  void add(std::uint64_t n = 1) { count_.fetch_add(n, std::memory_order_acq_rel); }
  // One fewer; the one that brings the count to zero wakes every wait.
  void remove();
  // The count now (it may change at once).
  std::uint64_t value() const { return count_.load(std::memory_order_acquire); }
  // Completes once the count reads zero: at once when it does, else when
  // the last one in progress is removed. Cancelling the awaiting coroutine
  // ends the wait. The count may rise again right after.
  boost::asio::awaitable<void> idle() const;

 private:
  std::atomic<std::uint64_t> count_{0};
  mutable std::mutex mutex_;  // held only to add, take or look at the waits
  // Set when the count next falls to zero.
  mutable std::vector<std::shared_ptr<Event>> idle_waiters_;
};

}  // namespace qor::async
