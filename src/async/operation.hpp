#pragma once
// An asynchronous operation written as a coroutine. `start_operation` runs
// `op` on `executor` and hands how it ended (the exception, then the result)
// to `handler`, exactly once, the way any Asio operation completes.
//
// Such a task has no TaskGroup because its caller owns it: the caller waits
// for the handler, and so joins the task, as it waits for a socket's read.
// That is the only form this is for. A task nobody waits for (its handler
// only logs, or drops the result) belongs in a TaskGroup its owner joins
// (async/task_group.hpp); scripts/check-layers refuses co_spawn elsewhere.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <utility>

namespace qor::async {

// `where` is an executor or an execution context. Returns what the
// completion token makes of it (nothing for a handler, a future for
// use_future, an awaitable for use_awaitable).
template <typename Where, typename T, typename Token>
decltype(auto) start_operation(Where&& where, boost::asio::awaitable<T> op, Token&& token) {
  return boost::asio::co_spawn(std::forward<Where>(where), std::move(op),
                               std::forward<Token>(token));
}

}  // namespace qor::async
