#pragma once
// Racing two awaitables safely on a multi-threaded io_context.
//
// Asio's `a || b` runs both branches as child coroutines on the current
// executor. When that executor is the plain multi-threaded io_context, the two
// branches can complete on two threads at once, and the cancellation of the
// loser races with its own completion (a use-after-free inside the parallel
// group). `first_of` runs the race on a strand of its own, so both branches
// are serialised, while the caller may run anywhere. Include it only in
// source files: it pulls in Asio's coroutine machinery.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "async/on_strand.hpp"

namespace qor::async {

// The result of the branch that finished first (index 0: `a`, 1: `b`); the
// other branch is cancelled and waited for. Neither branch may throw.
namespace detail {
template <class A, class B>
boost::asio::awaitable<std::variant<A, B>> race(boost::asio::awaitable<A> a,
                                                boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (std::move(a) || std::move(b));
}
}  // namespace detail

// The result of the branch that finished first (index 0: `a`, 1: `b`); the
// other branch is cancelled and waited for. Neither branch may throw. The
// caller may itself be cancelled: its cancellation reaches the race through
// on_strand, which never lets a forwarded cancellation outlive the race.
// A caller that already runs on a strand races in place: its branches are
// serialised there already, so no strand or hand-off of its own is needed.
template <class A, class B>
boost::asio::awaitable<std::variant<A, B>> first_of(boost::asio::awaitable<A> a,
                                                    boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (executor.template target<asio::strand<asio::any_io_executor>>() != nullptr ||
      executor.template target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    co_return co_await detail::race(std::move(a), std::move(b));
  }
  auto strand = boost::asio::make_strand(executor);
  co_return co_await on_strand(strand, detail::race(std::move(a), std::move(b)));
}

}  // namespace qor::async
