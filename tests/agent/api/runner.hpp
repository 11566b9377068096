#pragma once
// Test helper: a multi-threaded io_context and a way to run one coroutine on
// it from a test body and wait for its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qor::agent_api::test {

class Runner {
 public:
  explicit Runner(int threads = 4) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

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
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("test task did not finish");
    }
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qor::agent_api::test
