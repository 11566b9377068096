#include "ingress/assembly/accept.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "async/accept.hpp"
#include "async/race.hpp"
#include "ingress/assembly/error.hpp"
#include "observability/log.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Every failure is logged and tried again: 10 ms after the first in a row,
// doubling up to 1 s. `name` must outlive the accepting.
async::AcceptOptions retrying_options(const std::string& name, async::Workers* workers) {
  async::AcceptOptions options;
  options.retry.retried = [](const boost::system::error_code&) { return true; };
  options.retry.first = std::chrono::milliseconds(10);
  options.retry.max = std::chrono::milliseconds(1000);
  options.retry.failed = [&name](const boost::system::error_code& ec,
                                 std::chrono::milliseconds pause) {
    QOR_WARN(kLogTarget, "TCP accept failed; retrying", {"error", ec.message()}, {"listener", name},
             {"backoff_ms", static_cast<std::uint64_t>(pause.count())});
  };
  options.loops = workers;
  return options;
}

}  // namespace

asio::awaitable<Accepted> accept_with_backoff(tcp::acceptor& listener, std::string name,
                                              async::Workers* workers) {
  const auto options = retrying_options(name, workers);
  auto next = co_await async::accept_next(listener, options);
  Accepted accepted;
  // Only a cancelled wait ends without a connection (the caller discards
  // it); racing branches must not throw.
  if (next) {
    accepted.socket.emplace(std::move(next->socket));
    accepted.peer = next->peer;
  }
  co_return accepted;
}

namespace {

// True once `stop` turned true or its sender is gone; false when the wait was
// cancelled first.
asio::awaitable<bool> until_stop(async::WatchReceiver<bool>& stop) {
  for (;;) {
    const bool alive = co_await stop.changed();
    if (!alive || stop.value()) co_return true;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

// Ends only when an accept was cancelled.
asio::awaitable<bool> adopt_each(tcp::acceptor& listener, const std::string& name,
                                 async::Workers* workers,
                                 const std::function<void(tcp::socket)>& adopt) {
  std::function<void(tcp::socket, async::ConnectionPermits::Permit)> each =
      [&adopt](tcp::socket socket, async::ConnectionPermits::Permit) { adopt(std::move(socket)); };
  auto options = retrying_options(name, workers);
  const auto ended = co_await async::accept_each(listener, std::move(options), each);
  (void)ended;  // every failure is tried again: only a cancellation ends it
  co_return false;
}

}  // namespace

asio::awaitable<AcceptLoopEnd> accept_until_stop(async::WatchReceiver<bool>& stop,
                                                 tcp::acceptor& listener, std::string name,
                                                 async::Workers* workers,
                                                 const std::function<void(tcp::socket)>& adopt) {
  auto ended =
      co_await async::first_of(until_stop(stop), adopt_each(listener, name, workers, adopt));
  // The accepts end only when cancelled; the stop wait reports whether it saw
  // the stop or was cancelled.
  if (ended.index() == 0 && std::get<0>(ended)) co_return AcceptLoopEnd::stopped;
  co_return AcceptLoopEnd::cancelled;
}

}  // namespace qor::ingress::assembly
