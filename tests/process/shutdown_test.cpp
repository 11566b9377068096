#include "process/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>

#include "testing/timeout/factor.hpp"

namespace qor::process {
namespace {

class ShutdownSignalsTest : public ::testing::TestWithParam<int> {};

// A signal is seen by the waiter whether it arrives while the waiter waits
// or between the listeners' installation and the wait (the moment a
// supervisor stops a process that has just said it listens); further
// signals while the listeners live are absorbed, not the process's end.
TEST_P(ShutdownSignalsTest, WakeTheWaiterOnceWhetherTheSignalCameBeforeOrDuringTheWait) {
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "raised before the wait" : "raised during the wait");
    boost::asio::io_context ioc;
    ShutdownSignals signals(ioc.get_executor());
    if (before) {
      ASSERT_EQ(::raise(GetParam()), 0);
    }
    int completions = 0;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          co_await signals.wait();
          ++completions;
        },
        boost::asio::detached);
    ioc.poll();
    if (!before) {
      ASSERT_EQ(completions, 0);
      ASSERT_EQ(::raise(GetParam()), 0);
    }
    ioc.restart();
    ioc.run_for(qor::testing::scaled(std::chrono::seconds(30)));
    EXPECT_EQ(completions, 1);
    // Absorbed: with the default action this would end the test's process.
    ASSERT_EQ(::raise(GetParam()), 0);
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(completions, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignalsTest, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
}  // namespace qor::process
