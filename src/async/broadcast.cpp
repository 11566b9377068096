#include "async/broadcast.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace qor::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A one-slot wake-up token. The channel is thread-safe, so a sender on any
// thread can drop a token in while the receiver's task waits on its own
// executor; a token that arrives while nobody waits is kept for the next wait
// (a spurious wake-up, after which the receiver checks again).
class BroadcastWaiter {
 public:
  using Channel = asio::experimental::concurrent_channel<void(error_code)>;

  std::unique_ptr<Channel> channel;  // set by the receiving task before first use
  bool registered = false;           // guarded by the core's mutex
};

std::vector<std::shared_ptr<BroadcastWaiter>> BroadcastCore::take_waiting() {
  std::vector<std::shared_ptr<BroadcastWaiter>> taken;
  taken.swap(waiting);
  for (auto& w : taken) w->registered = false;
  return taken;
}

std::shared_ptr<BroadcastWaiter> BroadcastCore::leave(std::uint64_t next) {
  std::size_t& here = count_at(next);
  --here;
  // Only the last receiver at the position the next send evicts makes room.
  if (here != 0 || !room_waiter || tail < capacity || next != tail - capacity) return nullptr;
  return std::move(room_waiter);
}

void BroadcastCore::advance() {
  if (tail >= capacity) {
    std::size_t& evicted = count_at(tail - capacity);
    behind += evicted;
    evicted = 0;
    // The same slot holds the new tail's position, where nobody is yet.
    since[(tail - capacity) % since.size()] = {};
  }
  // Whoever waited at the tail has a value to take from now on.
  since[tail % since.size()] = std::chrono::steady_clock::now();
  ++tail;
}

std::shared_ptr<BroadcastWaiter> make_waiter() { return std::make_shared<BroadcastWaiter>(); }

void register_waiter(BroadcastCore& core, const std::shared_ptr<BroadcastWaiter>& waiter) {
  if (waiter->registered) return;
  core.waiting.push_back(waiter);
  waiter->registered = true;
}

void unregister_waiter(BroadcastCore& core, const std::shared_ptr<BroadcastWaiter>& waiter) {
  if (!waiter || !waiter->registered) return;
  auto it = std::find(core.waiting.begin(), core.waiting.end(), waiter);
  if (it != core.waiting.end()) core.waiting.erase(it);
  waiter->registered = false;
}

void wake_all(std::vector<std::shared_ptr<BroadcastWaiter>>& waiters) {
  for (auto& w : waiters) {
    // A registered waiter always has its channel: it is made before the first
    // registration. A full channel already holds a token.
    if (w->channel) w->channel->try_send(error_code{});
  }
}

void wake(const std::shared_ptr<BroadcastWaiter>& waiter) {
  if (waiter && waiter->channel) waiter->channel->try_send(error_code{});
}

void prepare_waiter(BroadcastWaiter& waiter, const asio::any_io_executor& executor) {
  if (!waiter.channel) waiter.channel = std::make_unique<BroadcastWaiter::Channel>(executor, 1);
}

asio::awaitable<bool> wait_for_wakeup(BroadcastWaiter& waiter) {
  auto [ec] = co_await waiter.channel->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> wait_for_room(std::shared_ptr<BroadcastCore> core,
                                    std::shared_ptr<BroadcastWaiter> waiter,
                                    std::chrono::steady_clock::duration patience) {
  auto executor = co_await asio::this_coro::executor;
  prepare_waiter(*waiter, executor);
  // Wakes the wait when the receivers in the way have had their patience; a
  // token it leaves behind is a spurious wake-up of a later wait, which
  // checks again.
  asio::steady_timer bound(executor);
  std::optional<std::chrono::steady_clock::time_point> armed;
  for (;;) {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(core->mu);
      const bool full = core->full();
      if (full) until = core->in_the_way_since() + patience;
      if (!full || std::chrono::steady_clock::now() >= until) {
        core->room_waiter.reset();
        co_return true;
      }
      core->room_waiter = waiter;
    }
    // A receiver that got in the way meanwhile (a lag report brings it to
    // the oldest value) moves the end of the patience.
    if (armed != until) {
      armed = until;
      bound.expires_at(until);
      bound.async_wait([waiter](error_code ec) {
        if (!ec) wake(waiter);
      });
    }
    const bool woken = co_await wait_for_wakeup(*waiter);
    if (!woken) {
      std::lock_guard lock(core->mu);
      core->room_waiter.reset();
      co_return false;
    }
  }
}

}  // namespace qor::async::detail
