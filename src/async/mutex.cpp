#include "async/mutex.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor::async {

namespace asio = boost::asio;

// One suspended lock(): the channel wakes it, `granted` says whether the mutex
// is now its own (set under the state mutex before the wake-up is sent).
struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;
};

AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(state_mutex_);
  hand_over_locked();
}

void AsyncMutex::hand_over_locked() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  // Capacity 1 and one send per waiter: this never fails, and the message waits
  // in the channel if the receiver has not started waiting yet.
  next->wake.try_send(boost::system::error_code{});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(state_mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(waiter);
  }
  // Runs when the wait ends by cancellation, an exception or the destruction
  // of the suspended coroutine: leave the queue, or pass on a mutex that was
  // handed over meanwhile.
  struct Abandon {
    AsyncMutex* mutex;
    std::shared_ptr<Waiter>* waiter;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      std::lock_guard lock(mutex->state_mutex_);
      if ((*waiter)->granted) {
        mutex->hand_over_locked();
      } else {
        auto& queue = mutex->waiters_;
        queue.erase(std::remove(queue.begin(), queue.end(), *waiter), queue.end());
      }
    }
  } abandon{this, &waiter};
  co_await waiter->wake.async_receive(asio::use_awaitable);
  abandon.armed = false;
  co_return Guard(this);
}

}  // namespace qor::async
