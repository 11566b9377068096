#pragma once
// A wake-up signal for coroutines that share one strand: a timer whose expiry
// is "never"; notify() cancels the pending waits and every waiter re-checks
// its own condition. Include only in implementation files (it pulls in Asio).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor::async {

class Signal {
 public:
  template <class Executor>
  explicit Signal(const Executor& ex) : timer_(ex) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }
  // Waits for a notify. False when the awaiting operation itself was cancelled.
  boost::asio::awaitable<bool> wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace qor::async
