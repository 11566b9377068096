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

namespace qor::async {
namespace {

namespace asio = boost::asio;
using Receiver = BroadcastReceiver<std::string>;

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
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto got = co_await rx.recv();
          if (!got) co_return;
          if (got->index() == 2) {
            closed = true;
            co_return;
          }
          if (got->index() == 0) seen.push_back(std::get<0>(*got));
        }
      },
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
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto got = co_await rx.recv();
        if (got && got->index() == 0) value = std::get<0>(*got);
      },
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
  struct Tally {
    std::atomic<long> received{0}, missed{0};
    std::atomic<bool> ordered{true}, closed{false};
  };
  std::vector<Tally> tallies(kReceivers);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx->subscribe());
  for (int i = 0; i < kReceivers; ++i) {
    asio::co_spawn(
        ioc,
        [](BroadcastReceiver<int>& rx, Tally& t) -> asio::awaitable<void> {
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
            int v = std::get<0>(*got);
            if (v <= last) t.ordered = false;
            last = v;
            ++t.received;
          }
        }(receivers[i], tallies[i]),
        asio::detached);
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

}  // namespace
}  // namespace qor::async
