#pragma once
// Racing two awaitables safely on a multi-threaded io_context.
//
// Asio's `a || b` runs both branches as child coroutines on the current
// executor. When that executor is the plain multi-threaded io_context, the two
// branches can complete on two threads at once, and the cancellation of the
// loser races with its own completion (a use-after-free inside the parallel
// group). `first_of` runs the race on a strand of its own, so both branches
// are serialised, while the caller may run anywhere.
//
// The race itself (Asio's awaitable operators and parallel group, the strand
// hand-off) is compiled once, in race.cpp, on two result-less branches; each
// caller's template only stores its branches' results where the race cannot
// see their types.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

namespace qor::async {

namespace detail {

// 0 when `a` finished first, 1 when `b` did; the other branch is cancelled
// and waited for. A branch's exception reaches the caller only if that branch
// won.
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> a,
                                         boost::asio::awaitable<void> b);

template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> op, std::optional<T>& slot) {
  slot.emplace(co_await std::move(op));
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
  // Both slots outlive both branches: the race waits for the loser to end.
  std::optional<A> first;
  std::optional<B> second;
  const std::size_t winner = co_await detail::race(detail::store(std::move(a), first),
                                                   detail::store(std::move(b), second));
  if (winner == 0) co_return std::variant<A, B>(std::in_place_index<0>, std::move(*first));
  co_return std::variant<A, B>(std::in_place_index<1>, std::move(*second));
}

}  // namespace qor::async
