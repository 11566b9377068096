#pragma once
// The completion token of an awaited Asio operation that hands back its error
// with its results instead of throwing it: `auto [ec, n] = co_await
// op(..., kTuple)`. One definition for every file that awaits this way, so
// that files compiled together (unity builds) do not define it twice.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor::async {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace qor::async
