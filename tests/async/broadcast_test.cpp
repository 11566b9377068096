#include "async/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/coroutine/framed.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using Receiver = BroadcastReceiver<std::string>;

// What one receiver of increasing values saw: how many it took, how many it
// was told it missed, whether they came in increasing order, and the close.
struct Tally {
  std::atomic<long> received{0}, missed{0};
  std::atomic<bool> ordered{true}, closed{false};
};

asio::awaitable<void> tally_values(BroadcastReceiver<int>& rx, Tally& t) {
  int last = -1;
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return;
    if (got->index() == 2) {
      t.closed = true;
      co_return;
    }
    if (got->index() == 1) {
      t.missed += static_cast<long>(std::get<1>(*got).missed);
      continue;
    }
    const int v = std::get<0>(*got);
    if (v <= last) t.ordered = false;
    last = v;
    ++t.received;
  }
}

std::optional<std::string> value_of(const std::optional<Receiver::Received>& r) {
  if (!r || r->index() != 0) return std::nullopt;
  return std::get<0>(*r);
}

TEST(Broadcast, ReceiversGetEveryValueSentAfterSubscribingInOrder) {
  BroadcastSender<std::string> tx(4);
  EXPECT_FALSE(tx.send("before anyone listens"));
  auto a = tx.subscribe();
  EXPECT_TRUE(tx.send("one"));
  auto b = tx.subscribe();
  EXPECT_TRUE(tx.send("two"));

  EXPECT_EQ(value_of(a.try_recv()), "one");
  EXPECT_EQ(value_of(a.try_recv()), "two");
  EXPECT_FALSE(a.try_recv().has_value());
  EXPECT_EQ(value_of(b.try_recv()), "two");  // b subscribed after "one"
  EXPECT_FALSE(b.try_recv().has_value());
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedThenGetsTheLastCapacityValues) {
  BroadcastSender<int> tx(1024);
  auto rx = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 1500; ++i) {
    tx.send(i);
    auto got = fast.try_recv();  // a receiver that keeps up never lags
    ASSERT_TRUE(got && got->index() == 0);
    EXPECT_EQ(std::get<0>(*got), i);
  }
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->index(), 1u);
  EXPECT_EQ(std::get<1>(*first).missed, 476u);
  for (int i = 476; i < 1500; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got && got->index() == 0) << i;
    EXPECT_EQ(std::get<0>(*got), i);
  }
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, ClosedOnlyAfterBufferedValuesAreTaken) {
  std::optional<BroadcastSender<std::string>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  tx->send("1");
  tx->send("2");
  tx.reset();
  EXPECT_EQ(value_of(rx.try_recv()), "1");
  EXPECT_EQ(rx.try_signal(), BroadcastSignal::Value);
  EXPECT_EQ(rx.try_signal(), BroadcastSignal::Closed);
  EXPECT_EQ(rx.try_signal(), BroadcastSignal::Closed);  // and stays closed
}

TEST(Broadcast, WaitingReceiversAreWokenBySendsAndByClose) {
  asio::io_context ioc;
  std::optional<BroadcastSender<std::string>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  std::vector<std::string> seen;
  bool closed = false;
  asio::co_spawn(ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
                   for (;;) {
                     auto got = co_await rx.recv();
                     if (!got) co_return;
                     if (got->index() == 2) {
                       closed = true;
                       co_return;
                     }
                     if (got->index() == 0) seen.push_back(std::get<0>(*got));
                   }
                 }),
                 asio::detached);
  // The sender works from another thread while the receiver waits.
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      tx->send("v" + std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tx.reset();
  });
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  sender.join();
  work.reset();
  runner.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"v0", "v1", "v2"}));
  EXPECT_TRUE(closed);
}

TEST(Broadcast, WaitIsCancellableAndLeavesTheReceiverUsable) {
  asio::io_context ioc;
  BroadcastSender<int> tx(8);
  auto rx = tx.subscribe();
  asio::cancellation_signal cancel;
  std::optional<BroadcastSignal> first;
  asio::co_spawn(ioc, rx.next_signal(),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, BroadcastSignal s) { first = s; }));
  asio::steady_timer later(ioc, std::chrono::milliseconds(10));
  later.async_wait(
      [&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  ioc.run();
  EXPECT_EQ(first, BroadcastSignal::Cancelled);

  // A value sent after the cancelled wait still reaches the receiver.
  tx.send(7);
  ioc.restart();
  std::optional<int> value;
  asio::co_spawn(ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
                   auto got = co_await rx.recv();
                   if (got && got->index() == 0) value = std::get<0>(*got);
                 }),
                 asio::detached);
  ioc.run();
  EXPECT_EQ(value, 7);
}

TEST(Broadcast, ManyThreadsEveryReceiverAccountsForEveryValue) {
  // Receivers on a pool of threads, one sender thread: each receiver sees
  // values in increasing order, and what it received plus what it was told
  // it missed is exactly what was sent.
  constexpr int kValues = 20000;
  constexpr int kReceivers = 6;
  asio::io_context ioc;
  std::optional<BroadcastSender<int>> tx(std::in_place, 64);
  std::vector<Tally> tallies(kReceivers);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx->subscribe());
  for (int i = 0; i < kReceivers; ++i) {
    asio::co_spawn(ioc, tally_values(receivers[i], tallies[i]), asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ioc.run(); });
  for (int v = 0; v < kValues; ++v) tx->send(v);
  tx.reset();
  for (auto& t : pool) t.join();
  for (auto& t : tallies) {
    EXPECT_TRUE(t.closed);
    EXPECT_TRUE(t.ordered);
    EXPECT_EQ(t.received + t.missed, kValues);
  }
}

// A sender that waits for room before each send: no receiver that takes
// its values, on whatever thread, ever lags, however far the sender could
// run ahead of the threads that have to be woken for it.
TEST(Broadcast, ASenderThatWaitsForRoomNeverOutrunsReceiversThatRead) {
  constexpr int kValues = 20000;
  constexpr int kReceivers = 6;
  asio::io_context receiving;
  asio::io_context sending;
  std::optional<BroadcastSender<int>> tx(std::in_place, 8);
  std::vector<Tally> tallies(kReceivers);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx->subscribe());
  for (int i = 0; i < kReceivers; ++i) {
    asio::co_spawn(receiving, tally_values(receivers[i], tallies[i]), asio::detached);
  }
  long waits = 0;
  asio::co_spawn(sending, qor::testing::framed([&]() -> asio::awaitable<void> {
                   for (int v = 0; v < kValues; ++v) {
                     if (!tx->has_room()) {
                       ++waits;
                       const bool room = co_await tx->wait_for_room(std::chrono::hours(1));
                       if (!room) co_return;
                     }
                     tx->send(v);
                   }
                   tx.reset();
                 }),
                 asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { receiving.run(); });
  sending.run();
  for (auto& t : pool) t.join();
  EXPECT_GT(waits, 0);  // the sender did get ahead
  for (auto& t : tallies) {
    EXPECT_TRUE(t.closed);
    EXPECT_TRUE(t.ordered);
    EXPECT_EQ(t.received, kValues);
    EXPECT_EQ(t.missed, 0);
  }
}

// One receiver reads, the other takes nothing: the sender waits for the
// stopped one for its patience, then lets it lag and goes on (once behind,
// it holds nobody up); the reader gets everything and the stopped one is
// told what it missed.
TEST(Broadcast, AReceiverThatTakesNothingLagsOnceThePatienceIsOver) {
  asio::io_context ioc;
  BroadcastSender<int> tx(4);
  auto stopped = tx.subscribe();
  auto reader = tx.subscribe();
  std::vector<int> read;
  int waits = 0;
  bool done = false;
  asio::co_spawn(ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
                   for (;;) {
                     auto got = co_await reader.recv();
                     if (!got || got->index() != 0) co_return;
                     read.push_back(std::get<0>(*got));
                     if (read.size() == 20) co_return;
                   }
                 }),
                 asio::detached);
  asio::co_spawn(ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
                   for (int v = 0; v < 20; ++v) {
                     if (!tx.has_room()) {
                       ++waits;
                       const bool room = co_await tx.wait_for_room(std::chrono::milliseconds(20));
                       if (!room) co_return;
                     }
                     tx.send(v);
                   }
                   done = true;
                 }),
                 asio::detached);
  ioc.run();
  EXPECT_TRUE(done);
  std::vector<int> all(20);
  for (int i = 0; i < 20; ++i) all[i] = i;
  EXPECT_EQ(read, all);
  EXPECT_GE(waits, 1);
  auto first = stopped.try_recv();
  ASSERT_TRUE(first && first->index() == 1);
  EXPECT_EQ(std::get<1>(*first).missed, 16u);
  for (int v = 16; v < 20; ++v) {
    auto got = stopped.try_recv();
    ASSERT_TRUE(got && got->index() == 0) << v;
    EXPECT_EQ(std::get<0>(*got), v);
  }
}

// A wait for room ends when the receiver in the way takes a value or goes
// away, and a cancelled wait reports so and leaves the sender usable.
TEST(Broadcast, RoomComesWhenTheReceiverInTheWayMovesOnOrGoes) {
  asio::io_context ioc;
  BroadcastSender<int> tx(2);
  std::optional<BroadcastReceiver<int>> rx(std::in_place, tx.subscribe());
  auto other = tx.subscribe();
  tx.send(1);
  tx.send(2);
  ASSERT_TRUE(other.try_recv().has_value());
  EXPECT_FALSE(tx.has_room());  // `rx` has not taken value 1

  std::vector<std::optional<bool>> ends(3);
  auto wait = [&](std::size_t i) {
    asio::co_spawn(ioc, tx.wait_for_room(std::chrono::hours(1)),
                   [&, i](std::exception_ptr, bool room) { ends[i] = room; });
  };
  // `other` took value 1, `rx` has not: taking it makes room.
  wait(0);
  asio::post(ioc, [&] {
    auto got = rx->try_recv();
    EXPECT_TRUE(got && got->index() == 0);
  });
  ioc.run();
  EXPECT_EQ(ends[0], true);
  EXPECT_TRUE(tx.has_room());

  // Full again, `rx` in the way: a cancelled wait says false.
  tx.send(3);
  ASSERT_TRUE(other.try_recv().has_value());
  ASSERT_FALSE(tx.has_room());
  asio::cancellation_signal cancel;
  asio::co_spawn(ioc, tx.wait_for_room(std::chrono::hours(1)),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, bool room) { ends[1] = room; }));
  asio::post(ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ioc.restart();
  ioc.run();
  EXPECT_EQ(ends[1], false);

  // The receiver in the way goes away: room.
  wait(2);
  asio::post(ioc, [&] { rx.reset(); });
  ioc.restart();
  ioc.run();
  EXPECT_EQ(ends[2], true);
  EXPECT_TRUE(tx.has_room());
}

}  // namespace
}  // namespace qor::async
