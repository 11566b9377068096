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
// A sender that must not outrun receivers which are merely slow to be
// scheduled (a burst handled from a buffer, faster than a receiver on
// another thread is woken) asks first whether the next value would take one
// a receiver has not read yet (`has_room`), and if so waits for room
// (`wait_for_room`), but only while those receivers took a value within a
// patience: one that has taken nothing for that long has stopped, and the
// next send lets it lag as above. Each stopped receiver costs the sender one
// patience at most, however many stop together.
//
//   if (!tx.has_room() && !co_await tx.wait_for_room(std::chrono::seconds(2))) co_return;
//   tx.send(value);
//
// Thread safety: the sender and any number of receivers may be used from
// different threads at once. One receiver must not be used by two tasks at
// the same time. Waiting (`recv`, `next_signal`, `wait_for_room`) needs an
// Asio coroutine; the waiting machinery lives in broadcast.cpp so that this
// header stays light.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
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
// the sequence counter, the subscriber count, where the receivers stand and
// who waits (receivers for the next value, the sender for room). Every
// member is guarded by `mu`.
class BroadcastCore {
 public:
  explicit BroadcastCore(std::size_t capacity)
      : capacity(capacity == 0 ? 1 : capacity),
        at(this->capacity + 1, 0),
        since(this->capacity + 1) {}

  std::mutex mu;
  const std::size_t capacity;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<BroadcastWaiter>> waiting;
  // Receivers whose next value is n (from oldest() to tail, capacity + 1
  // numbers) are counted in at[n % (capacity + 1)]; since[n % (capacity + 1)]
  // is when they all had value n to take: the later of its sending and the
  // arrival of the last of them (by taking value n - 1, by a lag report or
  // by subscribing). Those behind oldest() (they will report Lagged) are
  // counted in `behind`.
  std::vector<std::size_t> at;
  std::vector<std::chrono::steady_clock::time_point> since;
  std::size_t behind = 0;
  // The sender waiting for room, if it does.
  std::shared_ptr<BroadcastWaiter> room_waiter;

  // Oldest sequence number still held.
  std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
  std::size_t& count_at(std::uint64_t next) { return at[next % at.size()]; }
  // Whether the next send takes a value some receiver has not read yet.
  bool full() { return tail >= capacity && count_at(tail - capacity) != 0; }
  // Since when the receivers in the way of the next send (when full) have
  // had the value it would take from them.
  std::chrono::steady_clock::time_point in_the_way_since() {
    return since[(tail - capacity) % since.size()];
  }
  // A receiver gets to position `next`.
  void arrive(std::uint64_t next) {
    ++count_at(next);
    since[next % since.size()] = std::chrono::steady_clock::now();
  }

  // Takes the waiting list under `mu`; wake them after unlocking.
  std::vector<std::shared_ptr<BroadcastWaiter>> take_waiting();
  // A receiver leaves position `next` (it took that value, jumped past it or
  // went away). Returns the sender's waiter when that made room for it;
  // wake it after unlocking.
  std::shared_ptr<BroadcastWaiter> leave(std::uint64_t next);
  // A value is appended: the receivers still at the position it evicts
  // now stand behind.
  void advance();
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
// Wakes one waiter (without holding any lock); nothing for none.
void wake(const std::shared_ptr<BroadcastWaiter>& waiter);
// The sender's wait for room (BroadcastSender::wait_for_room).
boost::asio::awaitable<bool> wait_for_room(std::shared_ptr<BroadcastCore> core,
                                           std::shared_ptr<BroadcastWaiter> waiter,
                                           std::chrono::steady_clock::duration patience);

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
    std::shared_ptr<detail::BroadcastWaiter> room;
    {
      std::lock_guard lock(state_->core.mu);
      auto step = take_locked(value, room);
      if (step == Step::Empty) return std::nullopt;
      if (step == Step::Lagged) return Received(std::in_place_index<1>, Lagged{lagged_});
      if (step == Step::Closed) return Received(std::in_place_index<2>);
    }
    detail::wake(room);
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
    std::shared_ptr<detail::BroadcastWaiter> room;
    Step step;
    {
      std::lock_guard lock(state_->core.mu);
      step = take_locked(value, room);
    }
    detail::wake(room);
    switch (step) {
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
    state_->core.arrive(next_);
    ++state_->core.receivers;
  }

  // With the lock held. `room` gets the sender's waiter when this step made
  // room for it.
  Step take_locked(std::shared_ptr<const T>& value,
                   std::shared_ptr<detail::BroadcastWaiter>& room) {
    auto& core = state_->core;
    const auto oldest = core.oldest();
    if (next_ < oldest) {
      lagged_ = oldest - next_;
      next_ = oldest;
      --core.behind;
      core.arrive(next_);
      return Step::Lagged;
    }
    if (next_ == core.tail) return core.closed ? Step::Closed : Step::Empty;
    value = state_->slots[next_ % core.capacity];
    room = core.leave(next_);
    ++next_;
    core.arrive(next_);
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
    std::shared_ptr<detail::BroadcastWaiter> room;
    {
      std::lock_guard lock(state->core.mu);
      auto& core = state->core;
      detail::unregister_waiter(core, waiter_);
      --core.receivers;
      if (next_ < core.oldest()) {
        --core.behind;
      } else {
        room = core.leave(next_);
      }
    }
    detail::wake(room);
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
      room_waiter_ = std::move(other.room_waiter_);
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
      core.advance();
      woken = core.take_waiting();
    }
    detail::wake_all(woken);
    return true;  // `evicted` is released here, outside the lock
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  // Whether the next send keeps every value a receiver has not read yet.
  bool has_room() const {
    std::lock_guard lock(state_->core.mu);
    return !state_->core.full();
  }

  // Waits until the next send keeps every value a receiver has not read yet,
  // or until the receivers in its way have taken nothing for `patience`
  // (they have stopped; the next send lets them lag); true then. False when
  // the wait was cancelled. One wait at a time, by the sending task.
  boost::asio::awaitable<bool> wait_for_room(std::chrono::steady_clock::duration patience) {
    if (!room_waiter_) room_waiter_ = detail::make_waiter();
    std::shared_ptr<detail::BroadcastCore> core(state_, &state_->core);
    const bool waited = co_await detail::wait_for_room(std::move(core), room_waiter_, patience);
    co_return waited;
  }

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
  std::shared_ptr<detail::BroadcastWaiter> room_waiter_;
};

}  // namespace qor::async
