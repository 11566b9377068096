/*
 * Runs two result-less branches against each other and yields the winner's index, in place when
 * the caller's executor is a recognised strand, otherwise on a new strand.
 */
#include "async/race.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/on_strand.hpp"

namespace qor::async::detail {

namespace {

boost::asio::awaitable<std::size_t> race_here(boost::asio::awaitable<void> a,
                                              boost::asio::awaitable<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto winner = co_await (std::move(a) || std::move(b));
  co_return winner.index();
}

}  // namespace

boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> a,
                                         boost::asio::awaitable<void> b) {
  namespace asio = boost::asio;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Only these two strand types are recognised; a strand of another type just gets a further
  // strand on top. The one made below is of the first type, so a race nested inside a branch runs
  // in place.
  if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    co_return co_await race_here(std::move(a), std::move(b));
  }
  auto strand = asio::make_strand(executor);
  co_return co_await on_strand(strand, race_here(std::move(a), std::move(b)));
}

}  // namespace qor::async::detail
