#pragma once
// The completion token of an awaited Asio operation that hands back its error
// with its results instead of throwing it: `auto [ec, n] = co_await
// op(..., kTuple)`. One definition for every file that awaits this way, so
// that files compiled together (unity builds) do not define it twice.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor::async {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The same results from an operation made with this token and then awaited
// (`auto op = socket.async_receive(..., kDeferredTuple); auto [ec, n] =
// co_await std::move(op);`): the awaiting coroutine starts it itself, with
// no coroutine frame made to start it as kTuple's does. For operations
// awaited once per request.
inline constexpr auto kDeferredTuple = boost::asio::as_tuple(boost::asio::deferred);

}  // namespace qor::async
