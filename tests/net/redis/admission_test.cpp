#include "net/redis/admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/net/redis/admission_peer.hpp"

namespace qor::net::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

TEST(Admission, OnePermitServesCallersInArrivalOrder) {
  asio::io_context ioc;
  Admission gate(1);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ioc, qor::testing::framed([&, i]() -> asio::awaitable<void> {
                     auto permit = co_await gate.acquire(
                         Clock::now() + qor::testing::scaled(std::chrono::seconds(30)));
                     EXPECT_TRUE(permit.has_value());
                     order.push_back(i);
                     asio::steady_timer hold(ioc, std::chrono::milliseconds(2));
                     co_await hold.async_wait(asio::use_awaitable);
                   }),
                   asio::detached);
  }
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(AdmissionPeer::available(gate), 1u);
}

TEST(Admission, DeadlineAndClose) {
  asio::io_context ioc;
  Admission gate(1);
  std::optional<Admission::Refusal> timed_out, closed, after_close;
  asio::co_spawn(
      ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
        auto held =
            co_await gate.acquire(Clock::now() + qor::testing::scaled(std::chrono::seconds(30)));
        EXPECT_TRUE(held.has_value());
        auto late = co_await gate.acquire(Clock::now() + std::chrono::milliseconds(20));
        if (!late) timed_out = late.error();
        EXPECT_FALSE(AdmissionPeer::try_acquire(gate));
        // A waiter refused by close.
        asio::co_spawn(ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
                         auto w = co_await gate.acquire(
                             Clock::now() + qor::testing::scaled(std::chrono::seconds(30)));
                         if (!w) closed = w.error();
                       }),
                       asio::detached);
        asio::steady_timer t(ioc, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        gate.close();
        auto again =
            co_await gate.acquire(Clock::now() + qor::testing::scaled(std::chrono::seconds(30)));
        if (!again) after_close = again.error();
      }),
      asio::detached);
  ioc.run();
  EXPECT_EQ(timed_out, Admission::Refusal::TimedOut);
  EXPECT_EQ(closed, Admission::Refusal::Closed);
  EXPECT_EQ(after_close, Admission::Refusal::Closed);
  EXPECT_EQ(AdmissionPeer::available(gate), 1u);  // the held permit came back
}

// A waiter that timed out has left the queue: the permit it never got goes to
// the next caller when released, and the gate keeps working without a close.
TEST(Admission, TimedOutWaiterLeavesTheQueue) {
  asio::io_context ioc;
  Admission gate(1);
  std::optional<Admission::Refusal> timed_out;
  bool reacquired = false;
  bool later_waiter = false;
  asio::co_spawn(
      ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
        auto held =
            co_await gate.acquire(Clock::now() + qor::testing::scaled(std::chrono::seconds(30)));
        EXPECT_TRUE(held.has_value());
        auto late = co_await gate.acquire(Clock::now() + std::chrono::milliseconds(20));
        if (!late) timed_out = late.error();
        // Released with no one waiting: the permit is back at once.
        held->release();
        EXPECT_EQ(AdmissionPeer::available(gate), 1u);
        auto again = co_await gate.acquire(Clock::now() +
                                           qor::testing::scaled(std::chrono::milliseconds(200)));
        reacquired = again.has_value();
        // A new waiter queues behind the holder and gets the permit on release.
        asio::co_spawn(ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
                         auto w = co_await gate.acquire(
                             Clock::now() + qor::testing::scaled(std::chrono::seconds(30)));
                         later_waiter = w.has_value();
                       }),
                       asio::detached);
        asio::steady_timer t(ioc, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        again->release();
      }),
      asio::detached);
  ioc.run();
  EXPECT_EQ(timed_out, Admission::Refusal::TimedOut);
  EXPECT_TRUE(reacquired);
  EXPECT_TRUE(later_waiter);
  EXPECT_EQ(AdmissionPeer::available(gate), 1u);
}

TEST(Admission, BudgetBoundsCallsInFlight) {
  asio::io_context ioc(4);
  Admission gate(3);
  std::atomic<int> inside{0}, peak{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
                     auto p = co_await gate.acquire(Clock::now() +
                                                    qor::testing::scaled(std::chrono::seconds(60)));
                     EXPECT_TRUE(p.has_value());
                     const int now = ++inside;
                     int prev = peak.load();
                     while (now > prev && !peak.compare_exchange_weak(prev, now)) {
                     }
                     asio::steady_timer t(ioc, std::chrono::milliseconds(1));
                     co_await t.async_wait(asio::use_awaitable);
                     --inside;
                     ++done;
                   }),
                   asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 40);
  EXPECT_LE(peak, 3);
  EXPECT_EQ(AdmissionPeer::available(gate), 3u);
}

}  // namespace
}  // namespace qor::net::redis
