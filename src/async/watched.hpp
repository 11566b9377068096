#pragma once
// A watched value: one writer, any number of readers of the newest value.
// Each reader remembers the last version it saw and can wait for a newer one
// or for the writer to go away. Senders and readers may live on different
// threads. The ingress's run loop sends its listeners the stop value this way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qor::async {

namespace detail {

struct WatchSlot;

// What a watched value's sender and readers share, whatever the value's type.
class WatchCore {
 public:
  explicit WatchCore(boost::asio::any_io_executor executor);
  ~WatchCore();

  std::shared_ptr<WatchSlot> add_slot();
  // A new version; `update` runs with the lock held.
  template <class F>
  void publish(F&& update) {
    std::lock_guard lock(mutex_);
    std::forward<F>(update)();
    ++version_;
    wake_all();
  }
  void sender_gone();
  // Waits for a version other than `seen` (and takes it) or for the sender
  // to be gone; true while the sender still exists.
  static boost::asio::awaitable<bool> changed(std::shared_ptr<WatchCore> core,
                                              std::shared_ptr<WatchSlot> slot, std::uint64_t& seen);

  std::mutex& mutex() const { return mutex_; }

 private:
  void wake_all();  // with the lock held

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;  // held only to read or change the fields below
  std::uint64_t version_ = 0;
  bool sender_alive_ = true;
  std::vector<std::weak_ptr<WatchSlot>> slots_;
};

template <class T>
struct WatchState : WatchCore {
  WatchState(boost::asio::any_io_executor executor, T v)
      : WatchCore(std::move(executor)), value(std::move(v)) {}
  T value;
};

}  // namespace detail

template <class T>
class WatchSender;

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A further reader; it has seen what this one has seen.
  WatchReceiver clone() const { return WatchReceiver(state_, seen_); }
  // The newest value.
  T value() const {
    std::lock_guard lock(state_->mutex());
    return state_->value;
  }
  // Waits until a value newer than the last one seen by this reader was sent,
  // or the sender is gone; true while the sender still exists. Returns at
  // once when either already happened. Cancellable; a change that arrives
  // while the wait is being cancelled is seen by the next wait.
  boost::asio::awaitable<bool> changed() {
    return detail::WatchCore::changed(state_, slot_, seen_);
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), slot_(state_->add_slot()), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<detail::WatchSlot> slot_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  // Gone: every reader's wait ends.
  ~WatchSender() {
    if (state_) state_->sender_gone();
  }

  void send(T value) {
    state_->publish([&] { state_->value = std::move(value); });
  }

  // Creates the watched value holding `value`: the sender and the first reader.
  static std::pair<WatchSender, WatchReceiver<T>> make(boost::asio::any_io_executor executor,
                                                       T value) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(executor), std::move(value));
    WatchReceiver<T> receiver(state, 0);
    return {WatchSender(std::move(state)), std::move(receiver)};
  }

 private:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace qor::async
