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
#include <thread>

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
    ASSERT_EQ(ran_on.wait_for(30s), std::future_status::ready);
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

}  // namespace
}  // namespace qor::async
