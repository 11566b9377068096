#pragma once
// AsyncMutex: a mutex for coroutines. Waiters queue in arrival order and are
// suspended, not blocked; the holder may keep it across co_await. A waiter
// that is cancelled before it gets the mutex leaves the queue; one that is
// cancelled just as the mutex is handed to it passes it on.
//
// Not copyable or movable; safe to use from several threads. It must outlive
// every coroutine waiting for it (the owner of the guarded state ensures that).

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qor::async {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed or released.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }

    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
    friend class AsyncMutexPeer;  // tests/async/mutex_peer.hpp
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits, first come first served, until the mutex is free. Throws the
  // cancellation error when the waiting coroutine is cancelled first.
  boost::asio::awaitable<Guard> lock();
  // The mutex when it is free now, else nothing; never waits.
  std::optional<Guard> try_lock();

 private:
  struct Waiter;
  void unlock();
  // Called with state_mutex_ held.
  void hand_over_locked();

  mutable std::mutex state_mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qor::async
