#pragma once
// The Redis server of the test run (scripts/test starts one and exports
// QOR_TEST_REDIS_URL), and small helpers around it. Tests that need Redis fail,
// not skip, when the variable is missing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qor::testing {

inline std::string redis_url() {
  const char* url = std::getenv("QOR_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') {
    ADD_FAILURE() << "QOR_TEST_REDIS_URL is not set: run through scripts/test or start a Redis "
                     "with scripts/lib/common.sh (qor_start_redis)";
    return {};
  }
  return url;
}

// Runs one coroutine to completion on a fresh io_context with `threads`
// threads and returns its result. The context stops when the coroutine ends,
// so connections still open then (their background loops) do not keep it
// running; objects that own connections must not outlive the call.
template <class T>
T run_coroutine(std::function<boost::asio::awaitable<T>()> body, int threads = 2) {
  boost::asio::io_context ioc(threads);
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, body(), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    ioc.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace qor::testing
