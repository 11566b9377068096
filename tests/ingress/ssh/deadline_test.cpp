// The terminal deadline raced against a set-up step: a step that ends first
// keeps its own outcome (a managed service's own deadline error stays a
// target failure with its text), the deadline first leaves nothing, and the
// step it overtook has released what it held by then.

#include "async/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <expected>
#include <memory>

#include "ingress/ssh/error.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::ssh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Step = std::expected<int, Error>;

// A step that ends after `after` with `result` (at once, without suspending,
// when `after` is zero), holding `held` until its frame goes.
asio::awaitable<Step> step(std::chrono::milliseconds after, Step result,
                           std::shared_ptr<int> held) {
  if (after.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
  }
  (void)held;
  co_return result;
}

TEST(TerminalDeadline, AStepThatEndsFirstKeepsItsOwnOutcomeTheDeadlineFirstLeavesNothing) {
  struct Case {
    const char* name;
    std::chrono::milliseconds step_after;
    std::chrono::milliseconds deadline_in;  // negative: already passed
    Step result;
    bool kept;
  };
  const Case cases[] = {
      {"the managed service's own deadline error before ours", 20ms, 5000ms,
       std::unexpected(Error::target("activation deadline exceeded")), true},
      {"a failure ready when the deadline has just passed", 0ms, -1ms,
       std::unexpected(Error::io("connection refused")), true},
      {"a success before the deadline", 20ms, 5000ms, Step(7), true},
      {"a step still waiting at the deadline", 3600s, 50ms, Step(1), false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    auto raced =
        asio::co_spawn(io,
                       async::before_deadline(step(c.step_after, c.result, std::move(held)),
                                              Clock::now() + c.deadline_in),
                       asio::use_future);
    io.run_for(qor::testing::scaled(60s));
    ASSERT_EQ(raced.wait_for(0s), std::future_status::ready) << c.name;
    const auto outcome = raced.get();
    // Whatever won, the step's frame is gone when the race returns.
    EXPECT_TRUE(watch.expired()) << c.name;
    ASSERT_EQ(outcome.has_value(), c.kept) << c.name;
    if (!c.kept) continue;
    ASSERT_EQ(outcome->has_value(), c.result.has_value()) << c.name;
    if (c.result.has_value()) {
      EXPECT_EQ(**outcome, *c.result) << c.name;
    } else {
      EXPECT_EQ(outcome->error().kind(), c.result.error().kind()) << c.name;
      EXPECT_EQ(outcome->error().display(), c.result.error().display()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qor::ingress::ssh
