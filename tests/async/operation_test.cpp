#include "async/operation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qor::async {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> answer(int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (value < 0) throw std::runtime_error("negative");
  co_return value;
}

// Many operations on four threads: each handler runs once, on the strand
// the operation was given, with its own result or its own exception.
TEST(StartOperation, EachHandlerRunsOnceWithItsOwnEnd) {
  asio::io_context ioc(4);
  auto strand = asio::make_strand(ioc);
  constexpr int kOperations = 2000;
  std::vector<int> ends(kOperations, 0);
  int failures = 0;
  for (int i = 0; i < kOperations; ++i) {
    const int value = i % 10 == 0 ? -1 : i;
    start_operation(strand, answer(value),
                    [&, i, value, strand](std::exception_ptr failure, int result) {
                      EXPECT_TRUE(strand.running_in_this_thread());
                      ++ends[i];
                      if (failure) {
                        ++failures;
                        EXPECT_LT(value, 0);
                      } else {
                        EXPECT_EQ(result, value);
                      }
                    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kOperations; ++i) EXPECT_EQ(ends[i], 1) << "operation " << i;
  EXPECT_EQ(failures, kOperations / 10);
}

// What the token makes of the operation is returned: a future's caller
// joins the task through it, the exception included.
TEST(StartOperation, ReturnsWhatTheTokenMakes) {
  asio::io_context ioc;
  auto good = start_operation(ioc, answer(7), asio::use_future);
  auto bad = start_operation(ioc, answer(-1), asio::use_future);
  ioc.run();
  EXPECT_EQ(good.get(), 7);
  EXPECT_THROW(bad.get(), std::runtime_error);
}

}  // namespace
}  // namespace qor::async
