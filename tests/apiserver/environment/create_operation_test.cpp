/*
 * Checks three building blocks of an idempotent create: the operation that carries its state, the
 * key it is stored under, and the asynchronous mutex. The operation and key tests are plain calls
 * on a manual clock and a small cache. Most mutex tests share one course: the test takes the mutex
 * with try_lock, lets coroutines queue in lock() while the io_context runs for a bounded time,
 * then releases and runs the context to its end. They finish with one more try_lock, which
 * succeeds only if no guard was lost or left behind.
 */
#include "apiserver/environment/create_operation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ttl_cache.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/async/mutex_peer.hpp"
#include "tests/base/deadline_peer.hpp"
#include "tests/base/manual_clock.hpp"

namespace qor::apiserver::environment {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using base::testing::ManualClock;

// Yields to the scheduler so that other coroutines run in between.
asio::awaitable<void> yield() {
  // Even a timer that is already due completes through the executor and not inside async_wait, so
  // the caller does suspend.
  asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(CreateOperation, FixedFieldsAndOneWayTransitions) {
  base::testing::ManualClock time;
  control::EnvironmentSpec spec;
  spec.id = "env-a";
  Fingerprint fp{};
  fp[0] = 7;
  // The wall-clock part, 1234, and the monotonic part, 90 s ahead, are set apart from each other,
  // so unix_millis() can be compared with an exact number.
  CreateOperation op(spec, fp, base::DeadlinePeer::from_parts(1234, time.now() + 90s),
                     time.clock());
  EXPECT_EQ(op.spec(), spec);
  EXPECT_EQ(op.fingerprint(), fp);
  EXPECT_EQ(op.created_at(), time.now());
  EXPECT_EQ(op.deadline().unix_millis(), 1234u);
  EXPECT_FALSE(op.result());
  EXPECT_FALSE(op.assignment());
  EXPECT_FALSE(op.unknown_since());

  const auto first = time.now();
  // The second mark comes 5 s later and must not move the time: repeated unknown outcomes would
  // otherwise keep renewing the operation's age.
  op.mark_unknown(first);
  time.advance(5s);
  op.mark_unknown(time.now());
  EXPECT_EQ(op.unknown_since(), first) << "the first unknown outcome is kept";

  // Unlike the unknown mark, a result can be replaced: NotFound is stored first, and the running
  // answer set after it is the one that stays.
  op.set_result(std::unexpected(make_status(StatusCode::NotFound, "gone")));
  op.set_result(nlohmann::json{{"status", "running"}});
  ASSERT_TRUE(op.result());
  EXPECT_EQ(op.result()->value().at("status"), "running");
}

TEST(CreateKey, KeysCompareBytewiseAndServeAsCacheKeys) {
  // Both keys join to "abc", so they stay apart only if the border between the two parts counts.
  // The capacity of 4 leaves room for both entries.
  base::TtlCache<CreateKey, std::shared_ptr<int>, CreateKeyHash> completed(4);
  completed.insert({"ab", "c"}, std::make_shared<int>(1), 600s);
  completed.insert({"a", "bc"}, std::make_shared<int>(2), 600s);
  EXPECT_EQ(*completed.get({"ab", "c"}).value(), 1);
  EXPECT_EQ(*completed.get({"a", "bc"}).value(), 2);
  EXPECT_EQ(completed.get({"AB", "c"}), std::nullopt);
  // A hash over the joined text would be equal here, so this checks that the hash takes in where
  // the first part ends.
  EXPECT_NE(CreateKeyHash{}({"ab", "c"}), CreateKeyHash{}({"a", "bc"}));
}

TEST(AsyncMutex, TryLockNeverWaits) {
  async::AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  held->release();
  // The guard from this try_lock is a temporary that ends with the statement and frees the mutex,
  // which is why the next line can take it again.
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the mutex is free";
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaitersGetTheMutexInArrivalOrder) {
  asio::io_context io;
  async::AsyncMutex mutex;
  std::vector<int> order;
  // Taken before any coroutine starts, so that all four have to queue.
  auto first = mutex.try_lock();
  for (int i = 0; i < 4; ++i) {
    // The index is copied because the loop is over before the context runs a single coroutine.
    asio::co_spawn(io, qor::testing::framed([&, i]() -> asio::awaitable<void> {
                     auto guard = co_await mutex.lock();
                     order.push_back(i);
                     co_await yield();  // held across a suspension
                   }),
                   asio::detached);
  }
  // Waiting coroutines still count as work for the context, so a plain run() would not return
  // here.
  io.run_for(qor::testing::scaled(50ms));  // everyone queues behind `first`
  EXPECT_TRUE(order.empty());
  first->release();
  // A context that ran out of work stays stopped, and run() would then return at once; restart()
  // clears that state.
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the mutex is free";
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  async::AsyncMutex mutex;
  auto held = mutex.try_lock();
  bool timed_out = false;
  bool later_got_it = false;
  asio::co_spawn(io, qor::testing::framed([&]() -> asio::awaitable<void> {
                   asio::steady_timer timer(io, 10ms);
                   // The mutex is held throughout, so the timer wins after 10 ms with index 1, and
                   // the operator cancels the losing lock(), whose waiter must then leave the
                   // queue.
                   auto won = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
                   timed_out = won.index() == 1;
                 }),
                 asio::detached);
  asio::co_spawn(io, qor::testing::framed([&]() -> asio::awaitable<void> {
                   // Yielding first lets the other coroutine queue ahead, so the release has to
                   // get past the cancelled waiter to reach this one.
                   co_await yield();
                   auto guard = co_await mutex.lock();
                   later_got_it = true;
                 }),
                 asio::detached);
  io.run_for(qor::testing::scaled(100ms));
  EXPECT_TRUE(timed_out);
  held->release();  // must skip the abandoned waiter
  io.restart();
  io.run();
  EXPECT_TRUE(later_got_it);
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the mutex is free";
}

TEST(AsyncMutex, CancellationRacingTheHandOverNeverLosesTheMutex) {
  asio::io_context io;
  async::AsyncMutex mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal cancel_first;
  std::exception_ptr first_error;
  bool first_owned = false;
  asio::co_spawn(
      io, mutex.lock(),
      asio::bind_cancellation_slot(cancel_first.slot(),
                                   [&](std::exception_ptr e, async::AsyncMutex::Guard guard) {
                                     // The handler gets a guard even when lock() failed, so the
                                     // peer is asked whether that guard owns the mutex. A guard
                                     // that does own it frees it when the handler returns.
                                     first_error = e;
                                     first_owned = async::AsyncMutexPeer::owns(guard);
                                   }));
  bool second_got_it = false;
  asio::co_spawn(io, qor::testing::framed([&]() -> asio::awaitable<void> {
                   co_await yield();
                   auto guard = co_await mutex.lock();
                   second_got_it = true;
                 }),
                 asio::detached);
  io.run_for(qor::testing::scaled(50ms));  // both wait
  // Cancel and hand over before the first waiter runs again: whichever wins,
  // it either owns the mutex or failed without it, and the mutex reaches the
  // second waiter and ends free.
  cancel_first.emit(asio::cancellation_type::terminal);
  held->release();
  io.restart();
  io.run();
  // Exactly one of the two must hold. An error together with ownership, or neither of them, would
  // mean the mutex was handed to a waiter that failed or was lost.
  EXPECT_NE(static_cast<bool>(first_error), first_owned);
  EXPECT_TRUE(second_got_it);
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the mutex is free";
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  async::AsyncMutex mutex;
  // Plain integers on purpose: nothing but the mutex orders access to them across the four
  // threads.
  int inside = 0;
  int most_inside = 0;
  long counter = 0;
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(pool, qor::testing::framed([&]() -> asio::awaitable<void> {
                                    for (int i = 0; i < kRounds; ++i) {
                                      auto guard = co_await mutex.lock();
                                      most_inside = std::max(most_inside, ++inside);
                                      // The read and the write are kept apart, so two tasks inside
                                      // at once would lose an increment and the total would fall
                                      // short of 8 * 200 = 1600.
                                      const long seen = counter;
                                      // Rounds 0, 16, 32 up to 192 suspend while holding the
                                      // mutex, 13 in each task, so a holder may resume on another
                                      // thread.
                                      if (i % 16 == 0) co_await yield();
                                      counter = seen + 1;
                                      --inside;
                                    }
                                  }),
                                  asio::use_future));
  }
  // get() rethrows what a task threw, and waiting for every task makes the plain reads below
  // ordered after their writes.
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(counter, long{kTasks} * kRounds);
  EXPECT_EQ(most_inside, 1);
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the mutex is free";
}

}  // namespace
}  // namespace qor::apiserver::environment
