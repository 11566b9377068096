#include "process/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::process {
namespace {

class ShutdownSignalsTest : public ::testing::TestWithParam<int> {};

// Runs `ioc` until its reactor has read what the signal handler wrote: a
// poll without pending work returns before it reads anything, and a signal
// left unread would wake the next listener of the process (the next round,
// or the next test of this binary) as if it had just come.
void settle(boost::asio::io_context& ioc) {
  boost::asio::steady_timer now(ioc, std::chrono::steady_clock::now());
  now.async_wait([](boost::system::error_code) {});
  ioc.restart();
  ioc.run();
}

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
    boost::asio::co_spawn(ioc, qor::testing::framed([&]() -> boost::asio::awaitable<void> {
                            co_await signals.wait();
                            ++completions;
                          }),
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
    settle(ioc);
    EXPECT_EQ(completions, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignalsTest, ::testing::Values(SIGTERM, SIGINT));

// What a stop signal does once the listeners are gone depends on whether a
// stop had begun: none (the process was still starting), a signal's, or one
// that something else began (`stopping`). Each case runs in a child of its
// own, since the absorbing listener lives until its process exits.
TEST(ShutdownSignalsAfterDestruction, AbsorbStopSignalsOnceAStopHasBegunWhateverBeganIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Began { nothing, signal, other };
  const struct {
    const char* name;
    Began began;
    bool killed;
  } cases[] = {
      {"no stop began", Began::nothing, true},
      {"a signal began the stop", Began::signal, false},
      {"something else began the stop", Began::other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = [began = c.began] {
      {
        boost::asio::io_context ioc;
        ShutdownSignals signals(ioc.get_executor());
        if (began == Began::signal) {
          boost::asio::co_spawn(ioc, signals.wait(), boost::asio::detached);
          ::raise(SIGTERM);
          ioc.run_for(qor::testing::scaled(std::chrono::seconds(30)));
        } else if (began == Began::other) {
          signals.stopping();
        }
      }
      ::raise(SIGTERM);
      std::exit(0);
    };
    if (c.killed) {
      EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGTERM), "");
    } else {
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace qor::process
