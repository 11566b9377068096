// The one-shot event, the watched value and the task group, used from other
// threads.

#include "async/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "async/task_group.hpp"
#include "async/watched.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const auto kWait = qor::testing::scaled(20s);

// An io_context run by two threads for the length of a test.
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

TEST(Event, WaitCompletesOnSetOnCloseAndAtOnceWhenAlreadySet) {
  Runner runner;
  for (int how = 0; how < 3; ++how) {
    auto event = std::make_shared<Event>();
    if (how == 2) {
      EXPECT_TRUE(event->set());
    }
    auto waiting = asio::co_spawn(runner.ioc, wait_for(event), asio::use_future);
    if (how != 2) {
      EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    }
    if (how == 0) {
      EXPECT_TRUE(event->set());
    }
    if (how == 1) event->close();
    EXPECT_EQ(waiting.wait_for(kWait), std::future_status::ready) << how;
    // Only the first set reports itself; closing alone does not set.
    EXPECT_EQ(event->set(), how == 1);
    EXPECT_TRUE(event->is_set());
  }
  // Without an event the wait never completes.
  auto never = asio::co_spawn(runner.ioc, wait_for(nullptr), asio::use_future);
  EXPECT_EQ(never.wait_for(200ms), std::future_status::timeout);
}

TEST(WatchedValue, ReadersSeeTheNewestValueOrTheSendersEnd) {
  Runner runner;
  auto [sender, reader] = WatchSender<int>::make(runner.ioc.get_executor(), 0);
  auto other = reader.clone();
  EXPECT_EQ(reader.value(), 0);
  // Values sent before the wait are seen at once, by every reader, as the
  // newest one.
  sender.send(1);
  sender.send(2);
  EXPECT_TRUE(asio::co_spawn(runner.ioc, reader.changed(), asio::use_future).get());
  EXPECT_TRUE(asio::co_spawn(runner.ioc, other.changed(), asio::use_future).get());
  EXPECT_EQ(other.value(), 2);
  // A wait that started before a send ends with it.
  auto waiting = asio::co_spawn(runner.ioc, reader.changed(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  sender.send(3);
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(reader.value(), 3);
  // A wait that started before the sender went away ends with false.
  waiting = asio::co_spawn(runner.ioc, reader.changed(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  { auto gone = std::move(sender); }
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // The other reader had not seen 3 yet; its wait still ends with false.
  EXPECT_FALSE(asio::co_spawn(runner.ioc, other.changed(), asio::use_future).get());
  EXPECT_EQ(other.value(), 3);
}

// A task that would sleep for an hour; `ended` counts it out.
asio::awaitable<void> sleeper(std::shared_ptr<std::atomic<int>> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ended->fetch_add(1);
}

asio::awaitable<void> quick(std::shared_ptr<std::atomic<int>> ended) {
  ended->fetch_add(1);
  co_return;
}

TEST(TaskGroup, JoinWaitsForTheTasksAndTheOwnersEndCancelsThem) {
  Runner runner;
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup group;
    // Nothing running: join returns at once.
    asio::co_spawn(runner.ioc, group.join(), asio::use_future).get();
    for (int i = 0; i < 3; ++i) group.spawn(asio::make_strand(runner.ioc), quick(ended));
    asio::co_spawn(runner.ioc, group.join(), asio::use_future).get();
    EXPECT_EQ(ended->load(), 3);
    for (int i = 0; i < 4; ++i) group.spawn(asio::make_strand(runner.ioc), sleeper(ended));
    auto joined = asio::co_spawn(runner.ioc, group.join(), asio::use_future);
    EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout);
    group.cancel();
    ASSERT_EQ(joined.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(ended->load(), 7);
    // After the cancel nothing new starts.
    group.spawn(runner.ioc.get_executor(), quick(ended));
    asio::co_spawn(runner.ioc, group.join(), asio::use_future).get();
    EXPECT_EQ(ended->load(), 7);
  }
  // The group's end alone cancels what still runs.
  {
    TaskGroup group;
    auto started = std::make_shared<std::atomic<bool>>(false);
    group.spawn(asio::make_strand(runner.ioc),
                [](std::shared_ptr<std::atomic<bool>> started,
                   std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
                  started->store(true);
                  co_await sleeper(std::move(ended));
                }(started, ended));
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!started->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(started->load());
  }
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (ended->load() != 8 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended->load(), 8);
}

// A group that ends right after a spawn, before or while its task first runs,
// drops or cancels the task and never ends the process: a cancellation that
// reaches a spawn before its coroutine runs would otherwise throw out of it.
TEST(TaskGroup, AGroupDroppedAtOnceEndsItsTasksQuietly) {
  Runner runner;
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 200; ++i) {
    TaskGroup group;
    group.spawn(asio::make_strand(runner.ioc), sleeper(ended));
  }
  // Every task either never ran or ended by the cancellation; none sleeps on.
  TaskGroup last;
  last.spawn(runner.ioc.get_executor(), quick(ended));
  asio::co_spawn(runner.ioc, last.join(), asio::use_future).get();
  EXPECT_LE(ended->load(), 201);
  EXPECT_GE(ended->load(), 1);
}

// Thousands of members: the group counts them, a bounded join reports the
// ones left, and a cancel ends every one of them, none twice.
TEST(TaskGroup, CountsItsMembersAndABoundedJoinReportsWhatIsLeft) {
  Runner runner;
  auto ended = std::make_shared<std::atomic<int>>(0);
  TaskGroup group;
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) group.spawn(asio::make_strand(runner.ioc), sleeper(ended));
  EXPECT_EQ(group.size(), static_cast<std::size_t>(kTasks));
  EXPECT_FALSE(group.cancelled());
  auto bounded = asio::co_spawn(runner.ioc, group.join_within(50ms), asio::use_future);
  ASSERT_EQ(bounded.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(bounded.get());
  group.cancel();
  EXPECT_TRUE(group.cancelled());
  auto joined = asio::co_spawn(runner.ioc, group.join_within(std::chrono::milliseconds(kWait)),
                               asio::use_future);
  ASSERT_EQ(joined.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(joined.get());
  EXPECT_EQ(group.size(), 0U);
  // A member that had not started yet never runs: no sleeper ends twice.
  EXPECT_LE(ended->load(), kTasks);
}

struct Counts {
  std::atomic<int> started{0};
  std::atomic<int> gone{0};     // frames destroyed, however the task ended
  std::atomic<int> beside{0};   // cancellations that ran while their task ran
  std::atomic<int> emitted{0};  // cancellations that reached a task
};

// Works in short stretches with a yield between them, for `steps` stretches
// or until cancelled. Before each stretch it puts a handler in its
// cancellation slot (the yield's completion clears the slot) that records
// whether the cancellation arrived while a stretch was running on some
// thread.
asio::awaitable<void> worker(std::shared_ptr<Counts> counts, int steps) {
  struct Gone {
    Counts& counts;
    ~Gone() { counts.gone.fetch_add(1); }
  } gone{*counts};
  auto running = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  counts->started.fetch_add(1);
  const auto executor = co_await asio::this_coro::executor;
  for (int step = 0; step < steps; ++step) {
    state.slot().assign([counts, running](asio::cancellation_type) {
      counts->emitted.fetch_add(1);
      if (running->load()) counts->beside.fetch_add(1);
    });
    running->store(true);
    volatile unsigned sink = 0;
    for (unsigned i = 0; i < 2000; ++i) sink = sink + i;
    running->store(false);
    // Throws once the group's cancellation has arrived.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Tasks given the context's own executor, cancelled while some of them run
// and others end. The cancellation reaches each task on its own serial
// executor: never beside one of its stretches, and never into a task whose
// end already freed what the cancellation touches (under AddressSanitizer a
// use after free). Every round: every task ends exactly once.
TEST(TaskGroup, ACancellationNeverRunsBesideItsTaskNorAfterItsEnd) {
  Runner runner;
  constexpr int kRounds = 400;
  constexpr int kTasks = 24;
  for (int round = 0; round < kRounds; ++round) {
    auto counts = std::make_shared<Counts>();
    {
      TaskGroup group;
      for (int i = 0; i < kTasks; ++i) {
        // Every fourth one works until it is cancelled; the others end on
        // their own, some of them while the cancellation is on its way.
        const int steps = i % 4 == 0 ? std::numeric_limits<int>::max() : 1 + (i * 7 + round) % 16;
        group.spawn(runner.ioc.get_executor(), worker(counts, steps));
      }
      // Cancelled once all of them have begun: the long ones are running,
      // some short ones too, others have ended.
      const auto until = std::chrono::steady_clock::now() + kWait;
      while (counts->started.load() < kTasks && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      group.cancel();
      auto joined = asio::co_spawn(runner.ioc, group.join_within(std::chrono::milliseconds(kWait)),
                                   asio::use_future);
      ASSERT_EQ(joined.wait_for(kWait), std::future_status::ready) << "round " << round;
      ASSERT_TRUE(joined.get()) << "round " << round;
      EXPECT_EQ(group.size(), 0u) << "round " << round;
    }
    EXPECT_EQ(counts->gone.load(), counts->started.load()) << "round " << round;
    EXPECT_EQ(counts->beside.load(), 0) << "round " << round;
    // The ones that never end on their own were cancelled while running.
    EXPECT_GE(counts->emitted.load(), kTasks / 4) << "round " << round;
  }
}

// An owner that aborts what it serves and goes on serving: cancel_running
// ends every task spawned so far, one still queued behind a busy executor
// included (at its first wait), and a task spawned afterwards runs as usual.
TEST(TaskGroup, CancellingTheRunningTasksEndsThemAndRefusesNothing) {
  Runner runner;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto ended = std::make_shared<std::atomic<int>>(0);
    TaskGroup group;
    auto strand = asio::make_strand(runner.ioc);
    for (int i = 0; i < 3; ++i) group.spawn(asio::make_strand(runner.ioc), sleeper(ended));
    // The strand is held while a fourth one is spawned onto it: that one
    // has not begun when the cancellation comes.
    std::promise<void> release;
    std::promise<void> holding;
    asio::post(strand, [&release, &holding] {
      holding.set_value();
      release.get_future().wait();
    });
    holding.get_future().wait();
    group.spawn(strand, sleeper(ended));
    group.cancel_running();
    release.set_value();
    auto joined = asio::co_spawn(runner.ioc, group.join_within(std::chrono::milliseconds(kWait)),
                                 asio::use_future);
    ASSERT_EQ(joined.wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(joined.get());
    EXPECT_EQ(ended->load(), 4);
    EXPECT_FALSE(group.cancelled());
    group.spawn(runner.ioc.get_executor(), quick(ended));
    asio::co_spawn(runner.ioc, group.join(), asio::use_future).get();
    EXPECT_EQ(ended->load(), 5);
  }
}

// Holds its group in its own frame and joins it there, as an owner that
// runs its helpers beside it does; `token` lives as long as the frame.
asio::awaitable<void> join_own_group(std::shared_ptr<std::atomic<int>> ended,
                                     std::shared_ptr<int> token) {
  TaskGroup group;
  const auto executor = co_await asio::this_coro::executor;
  group.spawn(executor, sleeper(ended));
  co_await group.join();
  (void)token;
}

// A context destroyed under such an owner while it waits destroys the
// member's pending wait, which never ends: the owner's join goes with the
// context too, rather than the group and the joining frame keeping each
// other alive.
TEST(TaskGroup, AJoinStillWaitingWhenItsContextIsDestroyedGoesWithIt) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    auto io = std::make_unique<asio::io_context>(threads);
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> frame = token;
    asio::co_spawn(*io, join_own_group(ended, std::move(token)), asio::detached);
    // Until nothing is left to run: the member sleeps, the owner joins.
    io->poll();
    io->restart();
    io->poll();
    ASSERT_FALSE(frame.expired());
    io.reset();
    EXPECT_TRUE(frame.expired()) << "the joining frame outlived its context";
  }
  EXPECT_EQ(ended->load(), 0);
}

}  // namespace
}  // namespace qor::async
