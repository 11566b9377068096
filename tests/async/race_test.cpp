#include "async/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace qor::async {
namespace {

namespace asio = boost::asio;

// One race of two timers that expire at once, counted by the branch that won.
asio::awaitable<void> race_once(std::atomic<int>& first, std::atomic<int>& second) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer a(ex, std::chrono::steady_clock::now());
  asio::steady_timer b(ex, std::chrono::steady_clock::now());
  auto r = co_await first_of(a.async_wait(asio::as_tuple(asio::use_awaitable)),
                             b.async_wait(asio::as_tuple(asio::use_awaitable)));
  ++(r.index() == 0 ? first : second);
}

// Two branches that finish at the same moment, many times over, on four
// threads: every race yields exactly one result and nothing is touched after
// it is freed (run under the address sanitizer to see the difference).
TEST(FirstOf, SimultaneousBranchesOnManyThreads) {
  asio::io_context ioc(4);
  constexpr int kRaces = 2000;
  std::atomic<int> first{0}, second{0};
  for (int i = 0; i < kRaces; ++i) {
    asio::co_spawn(ioc, race_once(first, second), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(first + second, kRaces);
}

// The same from callers that run on strands of their own, where the race
// takes place in the caller's strand without a hand-off.
TEST(FirstOf, SimultaneousBranchesFromStrands) {
  asio::io_context ioc(4);
  constexpr int kRaces = 2000;
  std::atomic<int> first{0}, second{0};
  for (int i = 0; i < kRaces; ++i) {
    asio::co_spawn(asio::make_strand(ioc), race_once(first, second), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(first + second, kRaces);
}

}  // namespace
}  // namespace qor::async
