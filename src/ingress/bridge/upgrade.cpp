// The hand-over of the frontend connection from the entry point to the
// bridge task.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <variant>

#include "async/race.hpp"
#include "ingress/bridge/bridge.hpp"
#include "ingress/bridge/upgrade_stream.hpp"
#include "net/http1/byte_stream.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::bridge {

namespace asio = boost::asio;

namespace detail {

// Both ends share this through a shared_ptr, so either may go first. The mutex guards the stream
// alone.
struct UpgradeState {
  std::mutex mutex;
  std::unique_ptr<net::stream::ByteStream> stream;
  // Set when the stream is handed over; closed when the hand-off is dropped.
  std::shared_ptr<async::Event> ready = std::make_shared<async::Event>();
};

}  // namespace detail

std::pair<UpgradeHandoff, PendingUpgrade> pending_upgrade() {
  auto state = std::make_shared<detail::UpgradeState>();
  return {UpgradeHandoff(state), PendingUpgrade(state)};
}

UpgradeHandoff::UpgradeHandoff(std::shared_ptr<detail::UpgradeState> state)
    : state_(std::move(state)) {}
UpgradeHandoff::UpgradeHandoff(UpgradeHandoff&&) noexcept = default;
// A default move would drop the old state without closing it, leaving whoever waits on it asleep
// until the deadline.
UpgradeHandoff& UpgradeHandoff::operator=(UpgradeHandoff&& other) noexcept {
  if (this != &other) {
    if (state_) state_->ready->close();
    state_ = std::move(other.state_);
  }
  return *this;
}
UpgradeHandoff::~UpgradeHandoff() {
  // The state is null after a move or a completed hand-over. Otherwise closing tells the waiter
  // that no stream will come.
  if (state_) state_->ready->close();
}

void UpgradeHandoff::complete(std::unique_ptr<net::stream::ByteStream> stream) {
  if (!state_) return;
  {
    // The stream is in place before the event fires, so a waiter that sees ready closed finds it
    // here.
    std::lock_guard lock(state_->mutex);
    state_->stream = std::move(stream);
  }
  state_->ready->set();
  state_->ready->close();
  // A second call then returns at the top, and the destructor closes nothing.
  state_.reset();
}

void UpgradeHandoff::complete(net::http1::Upgraded upgraded) {
  complete(prefixed_stream(net::http1::byte_stream(std::move(upgraded.stream)),
                           std::move(upgraded.buffered)));
}

PendingUpgrade::PendingUpgrade(std::shared_ptr<detail::UpgradeState> state)
    : state_(std::move(state)) {}
PendingUpgrade::PendingUpgrade(PendingUpgrade&&) noexcept = default;
PendingUpgrade& PendingUpgrade::operator=(PendingUpgrade&&) noexcept = default;
PendingUpgrade::~PendingUpgrade() = default;

namespace {

asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // as_tuple turns a cancelled wait into a value, here false, instead of an exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> flag_set(std::shared_ptr<async::Event> flag) {
  auto wait = async::wait_for(std::move(flag));
  co_await std::move(wait);
  co_return true;
}

}  // namespace

asio::awaitable<std::unique_ptr<net::stream::ByteStream>> PendingUpgrade::wait(
    std::chrono::steady_clock::time_point deadline) {
  if (!state_) co_return nullptr;
  // The coroutine's own reference keeps the state alive while it is suspended, even if this object
  // goes away.
  auto state = state_;
  if (!state->ready->closed()) {
    auto handed_over = flag_set(state->ready);
    auto expired = sleep_until(deadline);
    auto race = async::first_of(std::move(handed_over), std::move(expired));
    auto won = co_await std::move(race);
    // Index 1 is the timer. A hand-over that lands just as it fires still wins, because closed is
    // looked at again.
    if (won.index() == 1 && !state->ready->closed()) co_return nullptr;
  }
  std::lock_guard lock(state->mutex);
  // Moved out, so a later call yields null. It is also null when the hand-off was dropped
  // unfinished.
  co_return std::move(state->stream);
}

}  // namespace qor::ingress::bridge
