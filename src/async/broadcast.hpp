#pragma once
// A bounded broadcast channel: one sender, any number of receivers, each
// receiver getting every value sent after it subscribed, in sending order.
//
// The channel keeps the last `capacity` values. Sending never waits: a
// receiver that falls further behind loses its oldest values, and its next
// receive reports how many it missed (Lagged) before it continues with the
// oldest value still held. When the sender is destroyed, each receiver first
// takes what is still buffered for it and then sees Closed. Values sent while
// no receiver exists are dropped.
//
// Thread safety: the sender and any number of receivers may be used from
// different threads at once. One receiver must not be used by two tasks at
// the same time. Waiting (`recv`, `next_signal`) needs an Asio coroutine; the
// waiting machinery lives in broadcast.cpp so that this header stays light.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qor::async {

namespace detail {

// Wakes one waiting receiver. Defined in broadcast.cpp.
class BroadcastWaiter;

// The part of the channel's state that does not depend on the value type:
// the sequence counter, the subscriber count and the receivers waiting for
// the next value. Every member is guarded by `mu`.
class BroadcastCore {
 public:
  explicit BroadcastCore(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  std::mutex mu;
  const std::size_t capacity;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<BroadcastWaiter>> waiting;

  // Oldest sequence number still held.
  std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }

  // Takes the waiting list under `mu`; wake them after unlocking.
  std::vector<std::shared_ptr<BroadcastWaiter>> take_waiting();
};

std::shared_ptr<BroadcastWaiter> make_waiter();
// Registers `waiter` for the next wake-up; call with `core.mu` held.
void register_waiter(BroadcastCore& core, const std::shared_ptr<BroadcastWaiter>& waiter);
// Removes `waiter` from the waiting list; call with `core.mu` held.
void unregister_waiter(BroadcastCore& core, const std::shared_ptr<BroadcastWaiter>& waiter);
// Wakes every waiter of the list (without holding any lock).
void wake_all(std::vector<std::shared_ptr<BroadcastWaiter>>& waiters);
// Prepares `waiter` for waiting on `executor`. Must be called by the waiting
// task before the waiter is registered for the first time.
void prepare_waiter(BroadcastWaiter& waiter, const boost::asio::any_io_executor& executor);
// Waits for a wake-up. False when the wait was cancelled.
boost::asio::awaitable<bool> wait_for_wakeup(BroadcastWaiter& waiter);

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : core(capacity), slots(core.capacity) {}
  BroadcastCore core;
  std::vector<std::shared_ptr<const T>> slots;  // slot of sequence n: n % capacity
};

}  // namespace detail

// What a receiver reports besides a value.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

// What a receiver can learn without copying a value (for waiters that re-read
// shared state after every change).
enum class BroadcastSignal : std::uint8_t {
  Value,      // one value was consumed
  Lagged,     // values were missed; the receiver moved on to the oldest one held
  Closed,     // the sender is gone and everything buffered was taken
  Cancelled,  // the wait was cancelled before anything arrived
};

template <class T>
class BroadcastReceiver {
 public:
  using Received = std::variant<T, Lagged, Closed>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), waiter_(std::move(other.waiter_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      waiter_ = std::move(other.waiter_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Without waiting: a value, a lag report, Closed, or nullopt when nothing
  // is pending.
  std::optional<Received> try_recv() {
    std::shared_ptr<const T> value;
    {
      std::lock_guard lock(state_->core.mu);
      auto step = take_locked(value);
      if (step == Step::Empty) return std::nullopt;
      if (step == Step::Lagged) return Received(std::in_place_index<1>, Lagged{lagged_});
      if (step == Step::Closed) return Received(std::in_place_index<2>);
    }
    return Received(std::in_place_index<0>, *value);  // copied outside the lock
  }

  // Waits for the next value, lag report or Closed; nullopt when the wait was
  // cancelled.
  boost::asio::awaitable<std::optional<Received>> recv() {
    for (;;) {
      if (auto r = try_recv()) co_return r;
      const bool woken = co_await wait_pending();
      if (!woken) co_return std::nullopt;
    }
  }

  // Waits like `recv` but consumes without copying the value.
  boost::asio::awaitable<BroadcastSignal> next_signal() {
    for (;;) {
      auto s = try_signal();
      if (s) co_return *s;
      const bool woken = co_await wait_pending();
      if (!woken) co_return BroadcastSignal::Cancelled;
    }
  }

  // Without waiting, like `next_signal`; nullopt when nothing is pending.
  std::optional<BroadcastSignal> try_signal() {
    std::shared_ptr<const T> value;
    std::lock_guard lock(state_->core.mu);
    switch (take_locked(value)) {
      case Step::Empty:
        return std::nullopt;
      case Step::Value:
        return BroadcastSignal::Value;
      case Step::Lagged:
        return BroadcastSignal::Lagged;
      case Step::Closed:
        return BroadcastSignal::Closed;
    }
    return std::nullopt;
  }

 private:
  template <class>
  friend class BroadcastSender;
  enum class Step : std::uint8_t { Empty, Value, Lagged, Closed };

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), waiter_(detail::make_waiter()) {
    std::lock_guard lock(state_->core.mu);
    next_ = state_->core.tail;
    ++state_->core.receivers;
  }

  // With the lock held.
  Step take_locked(std::shared_ptr<const T>& value) {
    auto& core = state_->core;
    const auto oldest = core.oldest();
    if (next_ < oldest) {
      lagged_ = oldest - next_;
      next_ = oldest;
      return Step::Lagged;
    }
    if (next_ == core.tail) return core.closed ? Step::Closed : Step::Empty;
    value = state_->slots[next_ % core.capacity];
    ++next_;
    return Step::Value;
  }

  // Waits until something may be pending. Registers for the wake-up under the
  // lock after checking once more, so a value sent in between is not missed.
  boost::asio::awaitable<bool> wait_pending() {
    auto executor = co_await boost::asio::this_coro::executor;
    detail::prepare_waiter(*waiter_, executor);
    {
      std::lock_guard lock(state_->core.mu);
      auto& core = state_->core;
      if (next_ != core.tail || core.closed) co_return true;
      detail::register_waiter(core, waiter_);
    }
    const bool woken = co_await detail::wait_for_wakeup(*waiter_);
    co_return woken;
  }

  void release() {
    if (!state_) return;
    // Declared before the lock so that it ends after the unlock: when this
    // receiver holds the last reference, the state and its mutex go with it.
    auto state = std::move(state_);
    std::lock_guard lock(state->core.mu);
    detail::unregister_waiter(state->core, waiter_);
    --state->core.receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<detail::BroadcastWaiter> waiter_;
  std::uint64_t next_ = 0;
  std::uint64_t lagged_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  // A channel holding the last `capacity` values (at least 1).
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // Never waits for a receiver. Returns false when the value was dropped
  // because nobody is subscribed.
  bool send(T value) {
    auto shared = std::make_shared<const T>(std::move(value));
    std::vector<std::shared_ptr<detail::BroadcastWaiter>> woken;
    std::shared_ptr<const T> evicted;
    {
      std::lock_guard lock(state_->core.mu);
      auto& core = state_->core;
      if (core.receivers == 0) return false;
      auto& slot = state_->slots[core.tail % core.capacity];
      evicted = std::move(slot);
      slot = std::move(shared);
      ++core.tail;
      woken = core.take_waiting();
    }
    detail::wake_all(woken);
    return true;  // `evicted` is released here, outside the lock
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->core.mu);
    return state_->core.receivers;
  }

 private:
  void close() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::BroadcastWaiter>> woken;
    {
      std::lock_guard lock(state_->core.mu);
      state_->core.closed = true;
      woken = state_->core.take_waiting();
    }
    detail::wake_all(woken);
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace qor::async
