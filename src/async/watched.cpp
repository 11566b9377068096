/*
 * Each reader sleeps on its own one-message channel, while the version under the shared mutex
 * tells whether there is news. The shared fields change before the slots are woken, and a woken
 * reader checks them again, so a message is only a hint.
 */
#include "async/watched.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor::async::detail {

namespace asio = boost::asio;

// One reader's wake-up: a single buffered message, so a send that happens
// between the reader's check and its wait is not lost.
struct WatchSlot {
  explicit WatchSlot(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

WatchCore::WatchCore(asio::any_io_executor executor) : executor_(std::move(executor)) {}
WatchCore::~WatchCore() = default;

std::shared_ptr<WatchSlot> WatchCore::add_slot() {
  auto slot = std::make_shared<WatchSlot>(executor_);
  std::lock_guard lock(mutex_);
  // Slots of readers that are gone leave the list only here; wake_all just skips them.
  std::erase_if(slots_, [](const std::weak_ptr<WatchSlot>& s) { return s.expired(); });
  slots_.push_back(slot);
  return slot;
}

void WatchCore::wake_all() {
  for (auto& weak : slots_) {
    // A full buffer refuses the send, which loses nothing: the message already there makes the
    // reader look again.
    if (auto slot = weak.lock()) slot->wake.try_send(boost::system::error_code{});
  }
}

void WatchCore::sender_gone() {
  std::lock_guard lock(mutex_);
  sender_alive_ = false;
  wake_all();
}

asio::awaitable<bool> WatchCore::changed(std::shared_ptr<WatchCore> core,
                                         std::shared_ptr<WatchSlot> slot, std::uint64_t& seen) {
  for (;;) {
    {
      std::lock_guard lock(core->mutex_);
      // With `seen` 0 and three publishes, one call takes version 3 and returns; the leftover
      // message costs the next call one extra turn.
      if (core->version_ != seen) {
        seen = core->version_;
        co_return core->sender_alive_;
      }
      if (!core->sender_alive_) co_return false;
    }
    auto [ec] = co_await slot->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Cancelled: what the caller sees no longer matters.
      std::lock_guard lock(core->mutex_);
      co_return core->sender_alive_;
    }
  }
}

}  // namespace qor::async::detail
