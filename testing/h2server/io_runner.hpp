#pragma once
// Test helper: an io_context served by a few threads, and a way to run one
// coroutine on it from a test body and wait for its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/timeout/factor.hpp"

namespace qor::testing {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the pool and waits (generously, scaled by the test
  // timeout factor) for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e, T value) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value(std::move(value));
    });
    if (future.wait_for(scaled(limit)) != std::future_status::ready)
      throw std::runtime_error("test task did not finish");
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qor::testing
