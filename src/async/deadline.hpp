#pragma once
// A step raced against a deadline on the monotonic clock.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "async/race.hpp"

namespace qor::async {

// Completes when `deadline` passes (true), or when cancelled (false).
inline boost::asio::awaitable<bool> deadline_of(std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The step's own result when it ends before `deadline`, whatever it is: a
// failure keeps its kind also when it is a peer's own deadline error landing
// at the same moment. Nothing when the deadline comes first; the step is then
// cancelled and has released what it held when this returns.
template <class R>
boost::asio::awaitable<std::optional<R>> before_deadline(
    boost::asio::awaitable<R> step, std::chrono::steady_clock::time_point deadline) {
  auto raced = co_await first_of(std::move(step), deadline_of(deadline));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::optional<R>(std::move(std::get<0>(raced)));
}

}  // namespace qor::async
