#include "process/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>

namespace qor::process {
namespace {

class ShutdownSignal : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownSignal, WakesTheWaiterOnce) {
  boost::asio::io_context ioc;
  int completions = 0;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        co_await shutdown_signal();
        ++completions;
      },
      boost::asio::detached);
  ioc.poll();  // the waiter has installed its listeners
  ASSERT_EQ(completions, 0);
  ASSERT_EQ(::raise(GetParam()), 0);
  ioc.run_for(std::chrono::seconds(30));
  EXPECT_EQ(completions, 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignal, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
}  // namespace qor::process
