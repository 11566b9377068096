#pragma once
// A capturing coroutine lambda as a task of its own: `framed` takes the
// closure (and the arguments it is called with) by value, so it lives in the frame of the coroutine
// that runs it, and its captures last as long as the task, whatever the scope that wrote it. A
// lambda's own frame holds no copy of its captures, only the closure's address: spawned bare, or
// called in place, it reads them after they are gone ("Coroutine rules" in docs/development.md,
// rule 4).
//
//   asio::co_spawn(io, qor::testing::framed([&]() -> asio::awaitable<void> {
//     co_await work(store);
//   }), asio::detached);
//   asio::co_spawn(io, qor::testing::framed(resolve, context, scope), asio::detached);

#include <type_traits>
#include <utility>

namespace qor::testing {

template <class F, class... Args>
std::invoke_result_t<F&, Args...> framed(F f, Args... args) {
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&, Args...>::value_type>) {
    co_await f(std::move(args)...);
  } else {
    auto result = co_await f(std::move(args)...);
    co_return std::move(result);
  }
}

}  // namespace qor::testing
