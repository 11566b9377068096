#pragma once
// A one-shot event: one side (its owner) sets it or goes away, any number of
// waiters on any thread wake when either happens. An event is never cleared.
// The ingress uses it as the route-cancellation flag of an open session, the
// bridge as its "upgrade is ready" mark, the API server as the embedded
// ingress's shutdown request.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qor::async {

class Event {
 public:
  // Whether the event has been set.
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // The owning side is gone.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Sets the event; true when this call set it.
  bool set();
  // The owning side is gone; waiters wake, the event keeps its value.
  void close();

  // Calls `fn` once, on the thread that sets or closes (or at once when that
  // already happened); `fn` must only hand work off, never block. Returns an
  // id for `unsubscribe`, or 0 when `fn` already ran.
  std::uint64_t subscribe(std::move_only_function<void()> fn);
  void unsubscribe(std::uint64_t id);

 private:
  void fire();

  std::atomic<bool> set_{false};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  bool fired_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::move_only_function<void()>> waiters_;
};

// Completes when the event is set or its owning side is gone (at once when
// that already happened); never completes without an event. Cancelling the
// awaiting coroutine ends the wait.
boost::asio::awaitable<void> wait_for(std::shared_ptr<Event> event);

}  // namespace qor::async
