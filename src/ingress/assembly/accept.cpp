#include "ingress/assembly/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>
#include <vector>

#include "async/race.hpp"
#include "observability/log.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kLogTarget = "qor_ingress_assembly";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

namespace detail {

// One reader's wake-up: a single buffered message, so a send that happens
// between the reader's check and its wait is not lost.
struct StopSlot {
  explicit StopSlot(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

struct StopState {
  explicit StopState(asio::any_io_executor ex, bool v) : executor(std::move(ex)), value(v) {}
  asio::any_io_executor executor;
  std::mutex mutex;  // held only to read or change the fields below
  bool value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::weak_ptr<StopSlot>> slots;

  std::shared_ptr<StopSlot> add_slot() {
    auto slot = std::make_shared<StopSlot>(executor);
    std::lock_guard lock(mutex);
    std::erase_if(slots, [](const std::weak_ptr<StopSlot>& s) { return s.expired(); });
    slots.push_back(slot);
    return slot;
  }
  // Called with `mutex` held.
  void wake_all() {
    for (auto& weak : slots) {
      if (auto slot = weak.lock()) slot->wake.try_send(boost::system::error_code{});
    }
  }
};

}  // namespace detail

StopReceiver::StopReceiver(std::shared_ptr<detail::StopState> state, std::uint64_t seen)
    : state_(std::move(state)), slot_(state_->add_slot()), seen_(seen) {}

StopReceiver::~StopReceiver() = default;

StopReceiver StopReceiver::clone() const { return StopReceiver(state_, seen_); }

bool StopReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

asio::awaitable<bool> StopReceiver::changed() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->version != seen_) {
        seen_ = state_->version;
        co_return state_->sender_alive;
      }
      if (!state_->sender_alive) co_return false;
    }
    auto slot = slot_;  // alive across the wait even if this reader moves
    auto [ec] = co_await slot->wake.async_receive(kTuple);
    if (ec) {
      // Cancelled: what the caller sees no longer matters.
      std::lock_guard lock(state_->mutex);
      co_return state_->sender_alive;
    }
  }
}

StopSender::~StopSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
  state_->wake_all();
}

void StopSender::send(bool value) {
  std::lock_guard lock(state_->mutex);
  state_->value = value;
  ++state_->version;
  state_->wake_all();
}

std::pair<StopSender, StopReceiver> StopSender::make(asio::any_io_executor executor, bool value) {
  auto state = std::make_shared<detail::StopState>(std::move(executor), value);
  StopReceiver receiver(state, 0);
  return {StopSender(state), std::move(receiver)};
}

namespace {

// A strand of its own for every accepted connection; over an io_context's
// executor the strand needs no heap block per hand-off.
asio::any_io_executor connection_strand(const asio::any_io_executor& base) {
  if (const auto* io = base.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(base);
}

bool random_bit() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

asio::awaitable<StopChanged> stop_changed(StopReceiver& stop) {
  const bool alive = co_await stop.changed();
  StopChanged changed;
  changed.sender_alive = alive;
  co_return changed;
}

}  // namespace

asio::awaitable<Accepted> accept_with_backoff(tcp::acceptor& listener, std::string name) {
  AcceptBackoff backoff;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    tcp::endpoint peer;
    auto [ec, socket] =
        co_await listener.async_accept(connection_strand(listener.get_executor()), peer, kTuple);
    if (!ec) {
      // Named before the co_return: g++ 12 destroys a braced temporary in a
      // co_return twice.
      Accepted accepted;
      accepted.socket.emplace(std::move(socket));
      accepted.peer = peer;
      co_return accepted;
    }
    if (ec == asio::error::interrupted) continue;
    // The wait itself was cancelled: end with no connection (the caller
    // discards it); racing branches must not throw.
    auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (ec == asio::error::operation_aborted && cancelled) {
      Accepted none;
      co_return none;
    }
    QOR_WARN(kLogTarget, "TCP accept failed; retrying", {"error", ec.message()},
             {"listener", name}, {"backoff_ms", static_cast<std::uint64_t>(backoff.current().count())});
    asio::steady_timer sleep(executor, backoff.current());
    auto [slept] = co_await sleep.async_wait(kTuple);
    state = co_await asio::this_coro::cancellation_state;
    if (slept && state.cancelled() != asio::cancellation_type::none) {
      Accepted none;
      co_return none;
    }
    backoff.grow();
  }
}

asio::awaitable<Woken> shutdown_or_accept(StopReceiver& stop, tcp::acceptor& listener,
                                          std::string name) {
  Woken out;
  if (random_bit()) {
    auto woken = co_await async::first_of(stop_changed(stop),
                                          accept_with_backoff(listener, std::move(name)));
    if (woken.index() == 0) {
      out = std::get<0>(woken);
    } else {
      out = std::move(std::get<1>(woken));
    }
  } else {
    auto woken = co_await async::first_of(accept_with_backoff(listener, std::move(name)),
                                          stop_changed(stop));
    if (woken.index() == 1) {
      out = std::get<1>(woken);
    } else {
      out = std::move(std::get<0>(woken));
    }
  }
  co_return out;
}

}  // namespace qor::ingress::assembly
