#include "async/broadcast.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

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

void prepare_waiter(BroadcastWaiter& waiter, const asio::any_io_executor& executor) {
  if (!waiter.channel) waiter.channel = std::make_unique<BroadcastWaiter::Channel>(executor, 1);
}

asio::awaitable<bool> wait_for_wakeup(BroadcastWaiter& waiter) {
  auto [ec] = co_await waiter.channel->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace qor::async::detail
