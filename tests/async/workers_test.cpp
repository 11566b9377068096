// The data plane's one-thread loops: which loop an executor belongs to, the
// turn-taking of new connections, and the end that drops queued work.

#include "async/workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/timeout/factor.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(WorkersTest, KnowsItsOwnLoopsAndNothingElse) {
  Workers workers(3);
  ASSERT_EQ(workers.size(), 3U);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    EXPECT_EQ(workers.index_of(workers.executor(i)), i);
    // A strand over a loop still runs on the loop's one thread.
    EXPECT_EQ(workers.index_of(asio::make_strand(workers.executor(i))), i);
  }
  asio::io_context other;
  EXPECT_EQ(workers.index_of(other.get_executor()), std::nullopt);
  EXPECT_EQ(workers.index_of(asio::any_io_executor()), std::nullopt);
  Workers second(1);
  EXPECT_EQ(workers.index_of(second.executor(0)), std::nullopt);
  // No loops at all is one loop.
  EXPECT_EQ(Workers(0).size(), 1U);
}

TEST(WorkersTest, NewWorkGoesToEveryLoopInTurnEachOnOneThread) {
  Workers workers(2);
  workers.start();
  std::set<std::size_t> seen;
  std::vector<std::thread::id> threads(2);
  for (int i = 0; i < 4; ++i) {
    auto ex = workers.next();
    const auto index = workers.index_of(ex);
    ASSERT_TRUE(index);
    seen.insert(*index);
    // Work posted to one loop always runs on that loop's thread.
    auto ran_on = asio::post(ex, asio::use_future([] { return std::this_thread::get_id(); }));
    ASSERT_EQ(ran_on.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
    const auto id = ran_on.get();
    if (i < 2) {
      threads[*index] = id;
    } else {
      EXPECT_EQ(threads[*index], id);
    }
  }
  EXPECT_EQ(seen.size(), 2U);
  EXPECT_NE(threads[0], threads[1]);
}

TEST(WorkersTest, ShutdownDropsQueuedWorkWithoutRunningIt) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  {
    Workers workers(1);
    // Never started: the work stays queued, holding what it captured.
    asio::post(workers.executor(0), [keep = std::move(held), &ran] { ran = true; });
    EXPECT_FALSE(watch.expired());
    workers.stop();
    workers.shutdown();
    EXPECT_TRUE(watch.expired());
  }
  EXPECT_FALSE(ran);
}

// Work put off to the end of a round runs on the loop's thread after the
// handlers that were ready, once however often it was put off, before work
// queued later; a thread that runs no loop is told to do it itself; a loop
// that stops still runs what was put off.
TEST(WorkersTest, WorkPutOffRunsOnceAtTheEndOfTheRound) {
  struct Record {
    std::vector<std::string> order;
    std::thread::id ran_on;
  } record;
  auto flush = [](void* arg) {
    auto* r = static_cast<Record*>(arg);
    r->order.push_back("flush");
    r->ran_on = std::this_thread::get_id();
  };
  EXPECT_FALSE(at_round_end(flush, &record));
  EXPECT_TRUE(record.order.empty());

  Workers workers(1);
  workers.start();
  auto ex = workers.executor(0);
  std::promise<std::thread::id> loop_thread;
  // Two handlers ready at once: both put the flush off, the second first
  // queues another handler, which must come after the flush. Both are queued
  // from the loop: posted from this thread, the loop could run the first one
  // before the second was queued.
  std::promise<void> later_ran;
  asio::post(ex, [&] {
    asio::post(ex, [&] {
      loop_thread.set_value(std::this_thread::get_id());
      record.order.push_back("a");
      EXPECT_TRUE(at_round_end(flush, &record));
    });
    asio::post(ex, [&] {
      record.order.push_back("b");
      asio::post(ex, [&] {
        record.order.push_back("later");
        later_ran.set_value();
      });
      EXPECT_TRUE(at_round_end(flush, &record));
    });
  });
  ASSERT_EQ(later_ran.get_future().wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  EXPECT_EQ(record.order, (std::vector<std::string>{"a", "b", "flush", "later"}));
  EXPECT_EQ(record.ran_on, loop_thread.get_future().get());

  // Put off and stopped before the round ended: it runs as the loop ends.
  record.order.clear();
  std::promise<void> put_off;
  asio::post(ex, [&] {
    EXPECT_TRUE(at_round_end(flush, &record));
    put_off.set_value();
    // Keeps the round open until the loop is told to stop.
    std::this_thread::sleep_for(50ms);
  });
  put_off.get_future().wait();
  workers.stop();
  EXPECT_EQ(record.order, std::vector<std::string>{"flush"});
}

}  // namespace
}  // namespace qor::async
