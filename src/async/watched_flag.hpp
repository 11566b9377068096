#pragma once
// A one-way flag as a watch value: one side (its owner) sets it or goes
// away, any number of waiters wake when either happens. The flag is never
// cleared. The ingress uses it as the route-cancellation flag of an open
// session (ingress/relay/session_cancel.hpp names it so).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qor::async {

class WatchedFlag {
 public:
  // Whether the flag has been set.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The owning side is gone.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Sets the flag; true when this call set it.
  bool cancel();
  // The owning side is gone; waiters wake, the flag keeps its value.
  void close();

  // Calls `fn` once, on the thread that cancels or closes (or at once when
  // that already happened); `fn` must only hand work off, never block.
  // Returns an id for `unsubscribe`, or 0 when `fn` already ran.
  std::uint64_t subscribe(std::move_only_function<void()> fn);
  void unsubscribe(std::uint64_t id);

 private:
  void fire();

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  bool fired_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::move_only_function<void()>> waiters_;
};

// Completes when the flag is set or its owning side is gone (at once when
// that already happened); never completes without a flag. Cancelling the
// awaiting coroutine ends the wait.
boost::asio::awaitable<void> wait_for_flag(std::shared_ptr<WatchedFlag> flag);

}  // namespace qor::async
