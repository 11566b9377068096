#include "async/active_count.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

namespace qor::async {

namespace asio = boost::asio;

void ActiveCount::remove() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The waits are taken under the lock a wait registers under: a wait that
  // registered before is woken here, and one that registers after reads the
  // count this decrement left.
  std::vector<std::shared_ptr<Event>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_waiters_);
  }
  for (const auto& event : idle) event->set();
}

asio::awaitable<void> ActiveCount::idle() const {
  for (;;) {
    auto event = std::make_shared<Event>();
    {
      std::lock_guard lock(mutex_);
      if (value() == 0) co_return;
      idle_waiters_.push_back(event);
    }
    auto waiting = wait_for(event);
    co_await std::move(waiting);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // A wait given up leaves nothing behind for the next zero to set.
      std::lock_guard lock(mutex_);
      std::erase(idle_waiters_, event);
      co_return;
    }
    // Looked at again: the count may have risen since.
  }
}

}  // namespace qor::async
