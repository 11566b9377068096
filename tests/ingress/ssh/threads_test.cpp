// The owner of the SSH ingress's threads: its join waits for the last body
// to return, woken by that return rather than by looking again and again.

#include "ingress/ssh/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/coroutine/framed.hpp"
#include "tests/ingress/ssh/threads_peer.hpp"

namespace qor::ingress::ssh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bodies that return one at a time, when let go.
struct Gates {
  std::mutex mutex;
  std::condition_variable changed;
  int open = 0;
  int stops = 0;

  void pass(int index) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open > index; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex);
      ++open;
    }
    changed.notify_all();
  }
};

// Rounds of three bodies that return one after another, a while apart,
// while the join waits on a one-thread loop: the join ends once the last
// has returned, with every thread joined, and the loop runs a handful of
// handlers for it, not one per tick of a clock.
TEST(ThreadGroup, JoinEndsWhenTheLastBodyReturnsWithoutPolling) {
  constexpr int kBodies = 3;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto group = std::make_shared<ThreadGroup>();
    auto gates = std::make_shared<Gates>();
    std::atomic<int> returned{0};
    for (int i = 0; i < kBodies; ++i) {
      ASSERT_TRUE(group->start(
          [gates, i, &returned] {
            gates->pass(i);
            returned.fetch_add(1);
          },
          [gates] {
            std::lock_guard lock(gates->mutex);
            ++gates->stops;
          }));
    }
    asio::io_context io{1};
    std::atomic<int> returned_at_end{-1};
    asio::co_spawn(
        io, qor::testing::framed([group, &returned, &returned_at_end]() -> asio::awaitable<void> {
          co_await group->join();
          returned_at_end = returned.load();
        }),
        asio::detached);
    std::thread releaser([gates] {
      for (int i = 0; i < kBodies; ++i) {
        std::this_thread::sleep_for(50ms);
        gates->let_go();
      }
    });
    std::size_t handlers = 0;
    while (returned_at_end.load() < 0 && io.run_one() != 0) ++handlers;
    releaser.join();
    EXPECT_EQ(returned_at_end.load(), kBodies);
    EXPECT_EQ(ThreadGroupPeer::held(*group), 0u);
    EXPECT_EQ(group->running(), 0u);
    {
      std::lock_guard lock(gates->mutex);
      EXPECT_EQ(gates->stops, kBodies);  // the join asked every body to stop
    }
    // The start, the wake-ups of the returns (at most one each) and the end.
    EXPECT_LE(handlers, 2u + kBodies + 1u);
  }
}

}  // namespace
}  // namespace qor::ingress::ssh
