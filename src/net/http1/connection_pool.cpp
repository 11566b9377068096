#include "net/http1/connection_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/tokens.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
using qor::async::kTuple;

namespace permits {

using PermitSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using PermitClock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kLocalSlack{2'000};

struct Waiter {
  enum class State { Waiting, Granted, TimedOut };
  State state = State::Waiting;
  PermitSignal signal;
  asio::steady_timer timer;
  PermitClock::time_point since;
  std::size_t shard;
  Waiter(asio::any_io_executor ex, std::size_t s)
      : signal(ex, 1), timer(ex), since(PermitClock::now()), shard(s) {}
};

}  // namespace permits

using permits::kLocalSlack;
using permits::Waiter;

struct LeasePermits::Core {
  Core(std::size_t n, std::size_t shards) : total(n), available(n), waiters(shards) {}

  void forget(Waiter& waiter) {
    waiter.state = Waiter::State::TimedOut;
    auto& queue = waiters[waiter.shard];
    const auto found =
        std::find_if(queue.begin(), queue.end(), [&](const auto& w) { return w.get() == &waiter; });
    if (found != queue.end()) {
      queue.erase(found);
      --waiting;
    }
  }

  // Taken out of its queue; null when no one waits.
  std::shared_ptr<Waiter> next_waiter(std::size_t shard) {
    if (waiting == 0) return nullptr;
    std::deque<std::shared_ptr<Waiter>>* oldest = nullptr;
    for (auto& queue : waiters) {
      if (!queue.empty() && (!oldest || queue.front()->since < oldest->front()->since)) {
        oldest = &queue;
      }
    }
    auto* chosen = oldest;
    auto& local = waiters[shard];
    if (!local.empty() && local.front()->since <= oldest->front()->since + kLocalSlack) {
      chosen = &local;
    }
    auto next = std::move(chosen->front());
    chosen->pop_front();
    --waiting;
    return next;
  }

  mutable std::mutex mutex;
  std::size_t total;
  std::size_t available;
  // One queue per loop, oldest first; `waiting` in all of them.
  std::vector<std::deque<std::shared_ptr<Waiter>>> waiters;
  std::size_t waiting = 0;
};

LeasePermits::LeasePermits(std::size_t n, std::size_t shards)
    : core_(std::make_shared<Core>(n, shards)) {}

asio::awaitable<bool> LeasePermits::acquire(std::chrono::milliseconds timeout, std::size_t shard) {
  auto core = core_;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(core->mutex);
    if (core->available > 0 && core->waiting == 0) {
      --core->available;
      co_return true;
    }
    waiter = std::make_shared<Waiter>(ex, shard);
    core->waiters[shard].push_back(waiter);
    ++core->waiting;
  }
  // A wait whose frame is destroyed unresumed (its loop shut down with it
  // pending) leaves the queue, so that no later release hands a permit to a
  // channel whose loop is gone.
  struct Leave {
    std::shared_ptr<Core> core;
    std::shared_ptr<Waiter> waiter;
    ~Leave() {
      if (!waiter) return;
      std::lock_guard lock(core->mutex);
      if (waiter->state == Waiter::State::Waiting) core->forget(*waiter);
    }
  } leave{core, waiter};
  waiter->timer.expires_after(timeout);
  // The time-out comes through the same signal as the grant, so a permit
  // granted at the last moment is never lost. The handler keeps what it
  // touches alive: it may run after the group is gone.
  waiter->timer.async_wait([core, waiter](boost::system::error_code) {
    {
      std::lock_guard lock(core->mutex);
      if (waiter->state != Waiter::State::Waiting) return;
      core->forget(*waiter);
    }
    waiter->signal.try_send(boost::system::error_code{});
  });
  auto [ec] = co_await waiter->signal.async_receive(kTuple);
  (void)ec;
  bool granted = false;
  {
    std::lock_guard lock(core->mutex);
    granted = waiter->state == Waiter::State::Granted;
    // The wait itself was cancelled.
    if (waiter->state == Waiter::State::Waiting) core->forget(*waiter);
    leave.waiter = nullptr;
  }
  waiter->timer.cancel();
  co_return granted;
}

void LeasePermits::release(std::size_t shard) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(core_->mutex);
    next = core_->next_waiter(shard);
    if (!next) {
      ++core_->available;
      return;
    }
    next->state = Waiter::State::Granted;
  }
  // Sent outside the lock: waking another loop's thread takes that loop's
  // own lock, and no one waits for this one meanwhile.
  next->signal.try_send(boost::system::error_code{});
}

bool LeasePermits::all_free() const {
  std::lock_guard lock(core_->mutex);
  return core_->available == core_->total && core_->waiting == 0;
}

}  // namespace qor::net::http1
