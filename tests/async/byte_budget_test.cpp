// The semaphore of bytes that bounds the memory uploads in flight hold:
// waiters served in arrival order, bytes given back on every path (success,
// failure, cancellation while waiting, cancellation as the grant lands), and
// a request larger than the whole budget refused at once.

#include "async/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/deadline.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Permit = ByteBudget::Permit;
using Refusal = ByteBudget::Refusal;

// Runs the loop until nothing is ready to run.
void settle(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// A waiter whose outcome the test reads: the permit it got (kept until
// `keep` is reset) or its refusal.
struct Asker {
  std::optional<std::expected<Permit, Refusal>> got;
};

asio::awaitable<void> ask(ByteBudget& budget, std::uint64_t bytes, Asker& out,
                          std::vector<int>* order = nullptr, int id = 0) {
  auto got = co_await budget.acquire(bytes);
  if (got && order) order->push_back(id);
  out.got.emplace(std::move(got));
}

// Served strictly in arrival order: a waiter that would fit does not pass
// one ahead of it that does not, and a release grants as many from the head
// as now fit, in order.
TEST(ByteBudget, WaitersAreServedInArrivalOrderWithoutOvertaking) {
  asio::io_context ioc;
  ByteBudget budget(100);
  auto held = try_acquire(budget, 50);
  ASSERT_TRUE(held);
  EXPECT_EQ(budget.available(), 50u);

  std::vector<int> order;
  Asker big, small, tiny;
  asio::co_spawn(ioc, ask(budget, 80, big, &order, 1), asio::detached);
  settle(ioc);
  asio::co_spawn(ioc, ask(budget, 10, small, &order, 2), asio::detached);
  asio::co_spawn(ioc, ask(budget, 20, tiny, &order, 3), asio::detached);
  settle(ioc);
  // 50 bytes are free and 10 would fit, but the 80 came first.
  EXPECT_FALSE(big.got);
  EXPECT_FALSE(small.got);
  EXPECT_FALSE(tiny.got);
  EXPECT_EQ(waiting(budget), 3u);
  EXPECT_EQ(budget.available(), 50u);
  // Nor may a non-waiting caller barge in ahead of the queue.
  EXPECT_FALSE(try_acquire(budget, 1));

  held->release();
  settle(ioc);
  // 80 then 10 fit in 100; the 20 behind them waits.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_TRUE(big.got && *big.got);
  EXPECT_EQ((*big.got)->bytes(), 80u);
  ASSERT_TRUE(small.got && *small.got);
  EXPECT_FALSE(tiny.got);
  EXPECT_EQ(budget.available(), 10u);

  big.got.reset();  // the permit goes: its 80 bytes come back
  settle(ioc);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(tiny.got && *tiny.got);
  EXPECT_EQ(budget.available(), 70u);
  small.got.reset();
  tiny.got.reset();
  EXPECT_EQ(budget.available(), 100u);
  EXPECT_EQ(waiting(budget), 0u);
}

// More than the whole budget is refused at once, without queueing and
// without holding up those behind; exactly the whole budget is granted.
TEST(ByteBudget, ARequestLargerThanTheWholeBudgetIsRefusedAtOnce) {
  asio::io_context ioc;
  ByteBudget budget(64);
  auto held = try_acquire(budget, 10);
  ASSERT_TRUE(held);
  Asker over, whole;
  asio::co_spawn(ioc, ask(budget, 65, over, nullptr), asio::detached);
  settle(ioc);
  ASSERT_TRUE(over.got);
  ASSERT_FALSE(*over.got);
  EXPECT_EQ(over.got->error(), Refusal::Oversized);
  EXPECT_EQ(waiting(budget), 0u);
  EXPECT_FALSE(try_acquire(budget, 65));

  asio::co_spawn(ioc, ask(budget, 64, whole, nullptr), asio::detached);
  settle(ioc);
  EXPECT_FALSE(whole.got);
  held->release();
  settle(ioc);
  ASSERT_TRUE(whole.got && *whole.got);
  EXPECT_EQ(budget.available(), 0u);
  whole.got.reset();
  EXPECT_EQ(budget.available(), 64u);
}

// A holder that fails (returns early, throws) gives its bytes back; a
// waiter cancelled while queued leaves the queue, and the one behind it,
// which fits, is granted at once.
TEST(ByteBudget, BytesComeBackOnFailureAndOnCancellation) {
  asio::io_context ioc;
  ByteBudget budget(100);

  // Failure paths of a holder.
  auto fails = [&](bool throws) -> asio::awaitable<int> {
    auto permit = co_await budget.acquire(70);
    if (!permit) co_return -1;
    if (throws) throw std::runtime_error("write failed");
    co_return 1;  // an early error answer, the permit still in scope
  };
  for (const bool throws : {false, true}) {
    bool threw = false;
    asio::co_spawn(ioc, fails(throws), [&](std::exception_ptr e, int) { threw = e != nullptr; });
    settle(ioc);
    EXPECT_EQ(threw, throws);
    EXPECT_EQ(budget.available(), 100u) << "throws " << throws;
  }

  // Cancelled while waiting.
  auto held = try_acquire(budget, 90);
  ASSERT_TRUE(held);
  Asker first, second;
  asio::cancellation_signal cancel;
  asio::co_spawn(ioc, ask(budget, 50, first, nullptr),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle(ioc);
  asio::co_spawn(ioc, ask(budget, 10, second, nullptr), asio::detached);
  settle(ioc);
  EXPECT_EQ(waiting(budget), 2u);
  EXPECT_FALSE(second.got);
  cancel.emit(asio::cancellation_type::terminal);
  settle(ioc);
  ASSERT_TRUE(first.got);
  ASSERT_FALSE(*first.got);
  EXPECT_EQ(first.got->error(), Refusal::Cancelled);
  // The 10 behind it fit in the 10 left: granted without any release.
  ASSERT_TRUE(second.got && *second.got);
  EXPECT_EQ(waiting(budget), 0u);
  EXPECT_EQ(budget.available(), 0u);
  second.got.reset();
  held->release();
  EXPECT_EQ(budget.available(), 100u);

  // A waiter whose loop goes away while it waits (its frame destroyed)
  // leaves the queue too.
  auto hold = try_acquire(budget, 100);
  ASSERT_TRUE(hold);
  {
    Asker gone;
    asio::io_context other;
    asio::co_spawn(other, ask(budget, 30, gone, nullptr), asio::detached);
    settle(other);
    EXPECT_EQ(waiting(budget), 1u);
  }
  EXPECT_EQ(waiting(budget), 0u);
  hold->release();
  EXPECT_EQ(budget.available(), 100u);
}

// What the racing callers saw, shared by all of them.
struct Tally {
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> peak{0};
  std::atomic<int> granted{0};
  std::atomic<int> refused{0};
  std::atomic<int> finished{0};
};

// Asks for `bytes`, giving up after `patience`; holds a grant for
// `hold_for`, counting what all holders hold meanwhile.
asio::awaitable<void> racing_caller(ByteBudget& budget, Tally& tally, std::uint64_t bytes,
                                    std::chrono::microseconds patience,
                                    std::chrono::microseconds hold_for) {
  auto waited =
      co_await before_deadline(budget.acquire(bytes), std::chrono::steady_clock::now() + patience);
  if (waited && *waited) {
    const auto now = tally.held.fetch_add(bytes) + bytes;
    auto seen = tally.peak.load();
    while (now > seen && !tally.peak.compare_exchange_weak(seen, now)) {
    }
    ++tally.granted;
    asio::steady_timer timer(co_await asio::this_coro::executor, hold_for);
    co_await timer.async_wait(asio::use_awaitable);
    tally.held.fetch_sub(bytes);
  } else {
    ++tally.refused;
  }
  ++tally.finished;
}

// Many coroutines on four threads ask for random amounts, some giving up
// at random deadlines that race their grants: at no moment do the holders
// together hold more than the budget, every one that got a permit gave it
// back, and in the end all bytes are free and nobody waits. Repeated.
TEST(ByteBudget, HoldersNeverExceedTheBudgetUnderRacingDeadlines) {
  constexpr std::uint64_t kCapacity = 1000;
  constexpr int kCallers = 200;
  for (int round = 0; round < 20; ++round) {
    asio::io_context ioc(4);
    ByteBudget budget(kCapacity);
    Tally tally;
    std::mt19937 random(static_cast<unsigned>(round));
    for (int i = 0; i < kCallers; ++i) {
      const std::uint64_t bytes = 1 + random() % kCapacity;
      const auto patience = std::chrono::microseconds(random() % 3000);
      const auto hold_for = std::chrono::microseconds(random() % 500);
      asio::co_spawn(asio::make_strand(ioc),
                     racing_caller(budget, tally, bytes, patience, hold_for), asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(tally.finished.load(), kCallers) << "round " << round;
    EXPECT_EQ(tally.granted.load() + tally.refused.load(), kCallers) << "round " << round;
    EXPECT_GT(tally.granted.load(), 0) << "round " << round;
    EXPECT_GT(tally.refused.load(), 0) << "round " << round;
    EXPECT_LE(tally.peak.load(), kCapacity) << "round " << round;
    EXPECT_EQ(tally.held.load(), 0u) << "round " << round;
    EXPECT_EQ(budget.available(), kCapacity) << "round " << round;
    EXPECT_EQ(waiting(budget), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace qor::async
