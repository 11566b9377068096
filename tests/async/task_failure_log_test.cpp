// A task that ends with an exception nobody awaits leaves one ERROR line in
// the process's log, under the target of the group it ran in; a task ended
// by the group's cancellation leaves none.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/failure.hpp"
#include "async/mutex.hpp"
#include "async/task_group.hpp"
#include "observability/logging.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/observability/helpers.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
namespace logging = observability::logging;
using namespace std::chrono_literals;

const auto kWait = qor::testing::scaled(20s);

// The process's logging, as `init` builds it, writing into a capture.
class CapturedLog {
 public:
  CapturedLog() {
    env_.set("NO_COLOR", "1");
    env_.set("QOR_LOG", "info");
    auto built = logging::build("svc", false, sink_);
    EXPECT_TRUE(built.has_value());
    if (built) previous_ = logging::SubscriberPeer::replace_global(built->subscriber);
  }
  ~CapturedLog() { logging::SubscriberPeer::replace_global(previous_); }
  // The ERROR lines written so far.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (auto& line : observability::testing::lines_of(sink_->text())) {
      if (line.find(" ERROR ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  observability::testing::CleanEnv env_;
  std::shared_ptr<observability::testing::CaptureSink> sink_ =
      std::make_shared<observability::testing::CaptureSink>();
  std::shared_ptr<logging::Subscriber> previous_;
};

struct Runner {
  Runner() {
    for (auto& t : threads) t = std::thread([this] { ioc.run(); });
  }
  ~Runner() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context ioc{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread threads[2];
};

asio::awaitable<void> throws_after_a_wait(std::string what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  throw std::runtime_error(what);
}

asio::awaitable<void> throws_at_once(std::string what) {
  throw std::logic_error(what);
  co_return;
}

// Sleeps until cancelled; the cancellation comes out of its await as an
// exception.
asio::awaitable<void> sleeps(std::shared_ptr<std::atomic<bool>> started) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  started->store(true);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits on a timer that someone other than the task's owner cancels (a
// peer closing what the task waits on): the wait ends with operation_aborted
// although nobody asked the task to end. Run on a serial executor, so that
// the cancel comes after the wait has begun.
asio::awaitable<void> aborted_by_a_peer() {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::hours(1));
  asio::post(executor, [timer] { timer->cancel(); });
  co_await timer->async_wait(asio::use_awaitable);
}

TEST(TaskGroupFailures, ATaskThatThrowsLeavesOneErrorLineNamingItsGroupAndItsFailure) {
  CapturedLog log;
  Runner runner;
  TaskGroup group("qor_test_owner");
  TaskGroup quiet("qor_test_quiet");
  auto started = std::make_shared<std::atomic<bool>>(false);
  quiet.spawn(runner.ioc.get_executor(), sleeps(started));
  group.spawn(runner.ioc.get_executor(), throws_after_a_wait("the tunnel broke"));
  group.spawn(asio::make_strand(runner.ioc), throws_at_once("the watch broke"));
  ASSERT_TRUE(asio::co_spawn(runner.ioc, group.join_within(std::chrono::milliseconds(kWait)),
                             asio::use_future)
                  .get());
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!started->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(started->load());
  // Ended by its group's cancellation: not a failure.
  quiet.cancel();
  ASSERT_TRUE(asio::co_spawn(runner.ioc, quiet.join_within(std::chrono::milliseconds(kWait)),
                             asio::use_future)
                  .get());

  // One line per failed task, each naming the group's target and what the
  // task threw; nothing of the cancelled one.
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  int tunnel = 0;
  int watch = 0;
  for (const auto& line : errors) {
    tunnel += line.find(" ERROR qor_test_owner: task failed error=\"the tunnel broke\"") !=
              std::string::npos;
    watch += line.find(" ERROR qor_test_owner: task failed error=\"the watch broke\"") !=
             std::string::npos;
    EXPECT_EQ(line.find("qor_test_quiet"), std::string::npos) << line;
  }
  EXPECT_EQ(tunnel, 1);
  EXPECT_EQ(watch, 1);
}

// A wait aborted by another hand (its timer cancelled directly, as a socket
// closed under it would be) while nobody cancelled the task. Run on a strand:
// the cancel runs only once the wait has begun.
asio::awaitable<void> aborted_under_it() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::hours(1));
  asio::post(executor, [&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::use_awaitable);
}

// A spawn outside any group reports through the same hook: a completion
// handler that reads no result, and the body of a spawn its owner may cancel,
// for which only the owner's cancellation is no failure.
TEST(TaskGroupFailures, SpawnsWhoseResultNobodyReadsReportTheirFailureOnce) {
  CapturedLog log;
  Runner runner;
  asio::co_spawn(runner.ioc, throws_at_once("the pump broke"), ReportFailure{"qor_test_pump"});
  asio::co_spawn(runner.ioc, reported("qor_test_ticker", throws_after_a_wait("the ticker broke")),
                 asio::use_future)
      .get();
  asio::co_spawn(asio::make_strand(runner.ioc), reported("qor_test_closed", aborted_under_it()),
                 asio::use_future)
      .get();
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (log.errors().size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
  int pump = 0;
  int ticker = 0;
  int closed = 0;
  for (const auto& line : errors) {
    pump += line.find(" ERROR qor_test_pump: task failed error=\"the pump broke\"") !=
            std::string::npos;
    ticker += line.find(" ERROR qor_test_ticker: task failed error=\"the ticker broke\"") !=
              std::string::npos;
    closed += line.find(" ERROR qor_test_closed: task failed error=\"") != std::string::npos &&
              line.find("Operation canceled") != std::string::npos;
  }
  EXPECT_EQ(pump, 1);
  EXPECT_EQ(ticker, 1);
  EXPECT_EQ(closed, 1);
}

// An operation_aborted that its owner did not cause is a failure like any
// other: only the owner's own cancellation goes unreported. Through a group
// and through the body of a spawn its owner could cancel.
// Waits for a lock that the test holds: the group's cancellation ends the
// wait with the code a channel's wait gives (the lock's waiter is one), which
// is the group's cancellation all the same.
asio::awaitable<void> waits_for_a_lock(std::shared_ptr<AsyncMutex> mutex,
                                       std::shared_ptr<std::atomic<bool>> started) {
  started->store(true);
  auto guard = co_await mutex->lock();
}

TEST(TaskGroupFailures, ALockWaitTheGroupCancelsIsNoFailure) {
  CapturedLog log;
  Runner runner;
  auto mutex = std::make_shared<AsyncMutex>();
  auto held = mutex->try_lock();
  ASSERT_TRUE(held.has_value());
  for (int round = 0; round < 20; ++round) {
    TaskGroup group("qor_test_lock_group");
    auto started = std::make_shared<std::atomic<bool>>(false);
    group.spawn(runner.ioc.get_executor(), waits_for_a_lock(mutex, started));
    while (!started->load()) std::this_thread::sleep_for(1ms);
    group.cancel();
    ASSERT_TRUE(asio::co_spawn(runner.ioc, group.join_within(std::chrono::milliseconds(kWait)),
                               asio::use_future)
                    .get());
  }
  EXPECT_TRUE(log.errors().empty()) << ::testing::PrintToString(log.errors());
  // The cancelled waiters left the queue: the lock passes on as usual.
  held.reset();
  EXPECT_TRUE(mutex->try_lock().has_value());
}

TEST(TaskGroupFailures, AnAbortNobodyAskedForIsReported) {
  CapturedLog log;
  Runner runner;
  {
    TaskGroup group("qor_test_aborted_group");
    group.spawn(runner.ioc.get_executor(), aborted_by_a_peer());
    ASSERT_TRUE(asio::co_spawn(runner.ioc, group.join_within(std::chrono::milliseconds(kWait)),
                               asio::use_future)
                    .get());
  }
  // On a strand, as the group runs its tasks: on the bare two-thread
  // context the peer's cancel could run before the wait began, and the
  // wait would then last its hour.
  asio::co_spawn(asio::make_strand(runner.ioc),
                 reported("qor_test_aborted_spawn", aborted_by_a_peer()), asio::use_future)
      .get();
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  int group = 0;
  int spawn = 0;
  for (const auto& line : errors) {
    group += line.find(" ERROR qor_test_aborted_group: task failed error=") != std::string::npos;
    spawn += line.find(" ERROR qor_test_aborted_spawn: task failed error=") != std::string::npos;
  }
  EXPECT_EQ(group, 1) << ::testing::PrintToString(errors);
  EXPECT_EQ(spawn, 1) << ::testing::PrintToString(errors);
}

}  // namespace
}  // namespace qor::async
