#pragma once
// The route-cancellation flag of one open session, as a watch value: one
// side (the session registry) sets it or goes away, any number of waiters
// wake when either happens. The flag is never cleared.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qor::ingress::relay {

class SessionCancel {
 public:
  // Set by a route change: the stream's route is gone or has moved.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The registry entry that owns the flag is gone (the session ended).
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // True when this call set the flag.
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

// Completes when the flag is set or its owning side is gone; never completes
// without a flag. Cancelling the awaiting coroutine ends the wait.
boost::asio::awaitable<void> wait_for_route_cancellation(std::shared_ptr<SessionCancel> cancel);

}  // namespace qor::ingress::relay
