#include "ingress/assembly/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <variant>

#include "async/race.hpp"
#include "async/tokens.hpp"
#include "ingress/assembly/error.hpp"
#include "observability/log.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
using qor::async::kTuple;
}  // namespace

namespace {

// A strand of its own for every accepted connection; over an io_context's
// executor the strand needs no heap block per hand-off. On an io_context
// promised to one thread (concurrency hint 1) every handler runs on that
// thread already: a connection needs no strand there.
asio::any_io_executor connection_strand(const asio::any_io_executor& base) {
  if (const auto* io = base.target<asio::io_context::executor_type>()) {
    if (asio::use_service<asio::detail::scheduler>(io->context()).concurrency_hint() == 1) {
      return *io;
    }
    return asio::make_strand(*io);
  }
  return asio::make_strand(base);
}

}  // namespace

asio::awaitable<Accepted> accept_with_backoff(tcp::acceptor& listener, std::string name,
                                              async::Workers* workers) {
  AcceptBackoff backoff;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    tcp::endpoint peer;
    // A worker loop runs on one thread: the connection needs no strand there.
    const auto home =
        workers != nullptr ? workers->next() : connection_strand(listener.get_executor());
    auto [ec, socket] = co_await listener.async_accept(home, peer, kTuple);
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
    QOR_WARN(kLogTarget, "TCP accept failed; retrying", {"error", ec.message()}, {"listener", name},
             {"backoff_ms", static_cast<std::uint64_t>(backoff.current().count())});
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
  for (;;) {
    auto accepted = co_await accept_with_backoff(listener, name, workers);
    if (!accepted.socket) co_return false;
    adopt(std::move(*accepted.socket));
  }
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
