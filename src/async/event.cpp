#include "async/event.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "async/close_at_shutdown.hpp"

namespace qor::async {

namespace asio = boost::asio;

bool Event::set() {
  const bool first = !set_.exchange(true, std::memory_order_acq_rel);
  fire();
  return first;
}

void Event::close() {
  closed_.store(true, std::memory_order_release);
  fire();
}

void Event::fire() {
  std::map<std::uint64_t, std::move_only_function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
    waiters.swap(waiters_);
  }
  for (auto& [id, fn] : waiters) fn();
}

std::uint64_t Event::subscribe(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      const auto id = next_id_++;
      waiters_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Event::unsubscribe(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mutex_);
  waiters_.erase(id);
}

namespace {

// One pending wait: its completion handler, taken exactly once by whichever
// of the event and the caller's cancellation comes first.
template <class Handler>
struct PendingWait {
  std::mutex mutex;
  std::optional<Handler> handler;

  void complete(boost::system::error_code ec) {
    std::optional<Handler> taken;
    {
      std::lock_guard lock(mutex);
      if (handler) {
        taken.emplace(std::move(*handler));
        handler.reset();
      }
    }
    if (!taken) return;
    auto ex = asio::get_associated_executor(*taken);
    asio::post(ex, [h = std::move(*taken), ec]() mutable { std::move(h)(ec); });
  }
};

}  // namespace

asio::awaitable<void> wait_for(std::shared_ptr<Event> event) {
  if (!event) {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  auto initiate = [event](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<PendingWait<Handler>>();
    pending->handler.emplace(std::move(handler));
    const auto id = event->subscribe([pending] { pending->complete({}); });
    if (id != 0 && slot.is_connected()) {
      slot.assign([pending, event, id](asio::cancellation_type) {
        event->unsubscribe(id);
        pending->complete(asio::error::operation_aborted);
      });
    }
  };
  // The operation holds a reference to the event.
  auto wait = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiate), token);
  co_await std::move(wait);
}

namespace {

// The events to close when one context shuts down. Entries are weak: an event
// that went with its work is swept from the list once it has grown to twice
// what was live at the last sweep.
class ClosedAtShutdown : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit ClosedAtShutdown(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<Event> event) {
    std::lock_guard lock(mutex_);
    if (events_.size() >= sweep_at_) {
      std::erase_if(events_, [](const auto& weak) { return weak.expired(); });
      sweep_at_ = std::max<std::size_t>(64, 2 * events_.size());
    }
    events_.push_back(std::move(event));
  }

 private:
  // Closing may destroy a waiter at once (its strand already shut down),
  // and with it whatever its frame held: nothing here is locked meanwhile.
  void shutdown() override {
    std::vector<std::weak_ptr<Event>> events;
    {
      std::lock_guard lock(mutex_);
      events.swap(events_);
    }
    for (const auto& weak : events) {
      if (auto event = weak.lock()) event->close();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Event>> events_;
  std::size_t sweep_at_ = 64;
};

}  // namespace

void close_at_shutdown(asio::execution_context& context, const std::shared_ptr<Event>& event) {
  if (event) asio::use_service<ClosedAtShutdown>(context).add(event);
}

}  // namespace qor::async
