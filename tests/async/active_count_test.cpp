// The count of work in progress the ingress drain waits on: its wait for
// zero ends exactly when the count gets there, from any thread, and only
// then; a wait given up leaves nothing behind.

#include "async/active_count.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace qor::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A wait on `count` that records its end.
void wait_on(asio::io_context& io, const ActiveCount& count, bool& ended,
             asio::cancellation_signal* cancel = nullptr) {
  auto done = [&ended](std::exception_ptr failure) {
    EXPECT_FALSE(failure);
    ended = true;
  };
  if (cancel != nullptr) {
    asio::co_spawn(io, count.idle(), asio::bind_cancellation_slot(cancel->slot(), done));
  } else {
    asio::co_spawn(io, count.idle(), done);
  }
}

TEST(ActiveCount, TheWaitEndsWhenTheCountFallsToZeroAndOnlyThen) {
  asio::io_context io;
  ActiveCount count;

  // Nothing in progress: the wait ends at once.
  bool at_once = false;
  wait_on(io, count, at_once);
  io.run();
  io.restart();
  EXPECT_TRUE(at_once);

  // Two in progress, two waits: one removal wakes neither, the last wakes both.
  count.add(2);
  bool first = false;
  bool second = false;
  wait_on(io, count, first);
  wait_on(io, count, second);
  io.poll();
  count.remove();
  io.poll();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(count.value(), 1u);
  count.remove();
  io.run();
  io.restart();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(count.value(), 0u);

  // The count rises again: a new wait waits for the new work.
  count.add();
  bool again = false;
  wait_on(io, count, again);
  io.poll();
  EXPECT_FALSE(again);
  count.remove();
  io.run();
  io.restart();
  EXPECT_TRUE(again);

  // A cancelled wait ends without the count reaching zero; the zero that
  // comes later runs nothing.
  count.add();
  bool cancelled = false;
  asio::cancellation_signal cancel;
  wait_on(io, count, cancelled, &cancel);
  io.poll();
  EXPECT_FALSE(cancelled);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  io.restart();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(count.value(), 1u);
  count.remove();
  EXPECT_EQ(io.poll(), 0u);
}

// While work is in progress the wait runs no handler of its own: a drain
// that waits long costs its loop nothing until the last removal wakes it.
TEST(ActiveCount, TheWaitRunsNoHandlerWhileWaiting) {
  asio::io_context io{1};
  ActiveCount count;
  count.add();
  bool ended = false;
  wait_on(io, count, ended);
  std::thread worker([&count] {
    std::this_thread::sleep_for(300ms);
    count.remove();
  });
  std::size_t handlers = 0;
  while (!ended && io.run_one() != 0) ++handlers;
  worker.join();
  EXPECT_TRUE(ended);
  // The start and the wake-up, not one run per tick of a clock.
  EXPECT_LE(handlers, 5u);
}

// Waits until `count` reads zero, then reads how many removals were counted.
asio::awaitable<int> removals_at_zero(const ActiveCount& count, const std::atomic<int>& removed) {
  auto idle = count.idle();
  co_await std::move(idle);
  co_return removed.load();
}

// Removals from several threads at once, against waits on a loop of two
// threads (some of them cancelled meanwhile): every wait ends, none before
// the last removal; every round.
TEST(ActiveCount, ConcurrentRemovalsEndEveryWaitOnlyAtZero) {
  asio::io_context io{2};
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
  constexpr int kWorkers = 4;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    ActiveCount count;
    count.add(kWorkers);
    std::atomic<int> removed{0};
    auto first = asio::co_spawn(io, removals_at_zero(count, removed), asio::use_future);
    auto second = asio::co_spawn(io, removals_at_zero(count, removed), asio::use_future);
    // The given-up wait and its signal share a strand; the signal lives as
    // long as the emit, which may run after the wait has ended by itself.
    auto strand = asio::make_strand(io);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto given_up = asio::co_spawn(strand, count.idle(),
                                   asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&count, &removed] {
        // Counted before the removal: the wait can only end after.
        removed.fetch_add(1);
        count.remove();
      });
    }
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    for (auto& t : workers) t.join();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(given_up.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(first.get(), kWorkers);
    EXPECT_EQ(second.get(), kWorkers);
    EXPECT_EQ(count.value(), 0u);
  }
  work.reset();
  for (auto& t : runners) t.join();
}

}  // namespace
}  // namespace qor::async
