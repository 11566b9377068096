#include "async/byte_budget.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace qor::async {

namespace asio = boost::asio;

namespace {

// One suspended acquire(): the channel wakes it, `granted` says whether its
// bytes are now taken for it (set under the state mutex before the wake-up).
struct BudgetWaiter {
  BudgetWaiter(const asio::any_io_executor& executor, std::uint64_t wanted)
      : wake(executor, 1), bytes(wanted) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::uint64_t bytes = 0;
  bool granted = false;
};

}  // namespace

struct ByteBudget::State {
  explicit State(std::uint64_t bytes) : capacity(bytes), available(bytes) {}

  const std::uint64_t capacity;
  mutable std::mutex mutex;
  std::uint64_t available;
  std::deque<std::shared_ptr<BudgetWaiter>> waiters;

  // Grants the waiters at the head of the queue while their bytes are free.
  // Called with `mutex` held.
  void grant_locked() {
    while (!waiters.empty() && waiters.front()->bytes <= available) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      available -= next->bytes;
      next->granted = true;
      // Capacity 1 and one send per waiter: this never fails, and the
      // message waits in the channel if the receiver has not started yet.
      next->wake.try_send(boost::system::error_code{});
    }
  }

  void give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    available += bytes;
    grant_locked();
  }
};

void ByteBudget::Permit::release() {
  if (auto state = std::exchange(state_, nullptr)) state->give_back(std::exchange(bytes_, 0));
}

ByteBudget::ByteBudget(std::uint64_t capacity) : state_(std::make_shared<State>(capacity)) {}

ByteBudget::~ByteBudget() = default;

std::uint64_t ByteBudget::capacity() const { return state_->capacity; }

std::uint64_t ByteBudget::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

#if defined(QOR_TEST_SEAMS)
std::size_t waiting(const ByteBudget& budget) {
  std::lock_guard lock(budget.state_->mutex);
  return budget.state_->waiters.size();
}

std::optional<ByteBudget::Permit> try_acquire(ByteBudget& budget, std::uint64_t bytes) {
  const auto& state = budget.state_;
  std::lock_guard lock(state->mutex);
  if (bytes > state->capacity || !state->waiters.empty() || state->available < bytes) {
    return std::nullopt;
  }
  state->available -= bytes;
  return ByteBudget::Permit(state, bytes);
}
#endif

asio::awaitable<std::expected<ByteBudget::Permit, ByteBudget::Refusal>> ByteBudget::acquire(
    std::uint64_t bytes) {
  std::shared_ptr<State> state = state_;
  if (bytes > state->capacity) co_return std::unexpected(Refusal::Oversized);
  if (bytes == 0) co_return Permit(state, 0);
  // Named first: see "Coroutine rules" in docs/development.md.
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<BudgetWaiter>(executor, bytes);
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && state->available >= bytes) {
      state->available -= bytes;
      co_return Permit(state, bytes);
    }
    state->waiters.push_back(waiter);
  }
  // Runs when the wait ends by cancellation, an exception or the
  // destruction of the suspended coroutine: leave the queue, or give back
  // bytes granted meanwhile. Either way those behind may now fit.
  struct Abandon {
    State* state;
    std::shared_ptr<BudgetWaiter>* waiter;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      std::lock_guard lock(state->mutex);
      if ((*waiter)->granted) {
        state->available += (*waiter)->bytes;
      } else {
        auto& queue = state->waiters;
        queue.erase(std::remove(queue.begin(), queue.end(), *waiter), queue.end());
      }
      state->grant_locked();
    }
  } abandon{state.get(), &waiter};
  auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(Refusal::Cancelled);
  abandon.armed = false;
  co_return Permit(std::move(state), bytes);
}

}  // namespace qor::async
