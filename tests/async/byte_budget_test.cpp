// The budget that bounds the memory of the upload bodies in flight: a body
// holds what it received and one read's worth more; a body takes only what
// leaves every body able to finish, so bodies that fill the budget together
// still all finish; nothing but what others hold keeps a body waiting (not
// what they declared, not a stalled body); one owner's bodies never hold
// more than its share; bytes come back on every path (success, failure,
// cancellation while waiting, cancellation as the grant lands).

#include "async/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/deadline.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reader = ByteBudget::Reader;
using Refusal = ByteBudget::Refusal;

// Runs the loop until nothing is ready to run.
void settle(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

Reader joined(ByteBudget& budget, std::uint64_t declared, std::string_view owner = {}) {
  auto reader = budget.join(declared, owner);
  EXPECT_TRUE(reader);
  return std::move(*reader);
}

// A waiting reserve() whose outcome the test reads.
struct Wait {
  std::optional<std::expected<std::uint64_t, Refusal>> got;
};

asio::awaitable<void> reserve(Reader& reader, std::uint64_t bytes, Wait& out) {
  auto got = co_await reader.reserve(bytes);
  out.got.emplace(got);
}

// A body holds what arrived and the read in flight, never more than it
// declared; what a read did not fill goes back at once, all of it when the
// reader goes; a body larger than the budget is refused when it joins.
TEST(ByteBudget, AReaderHoldsWhatArrivedAndOneReadMore) {
  ByteBudget budget(10000);
  EXPECT_EQ(budget.join(10001).error(), Refusal::Oversized);
  {
    Reader reader = joined(budget, 1000);
    EXPECT_EQ(budget.usage().held, 0u);
    EXPECT_EQ(reader.try_reserve(300), 300u);
    EXPECT_EQ(budget.usage().held, 300u);
    reader.received(120);
    EXPECT_EQ(reader.held(), 120u);
    EXPECT_EQ(budget.usage().held, 120u);
    // Never past the declared length.
    EXPECT_EQ(reader.try_reserve(5000), 880u);
    reader.received(880);
    EXPECT_EQ(reader.try_reserve(1), 0u);
    EXPECT_EQ(budget.usage().held, 1000u);
    EXPECT_EQ(budget.usage().readers, 1u);
  }
  EXPECT_EQ(budget.usage().held, 0u);
  EXPECT_EQ(budget.usage().readers, 0u);
}

// A body takes only what leaves every body able to finish: with 60,000 of
// 100,000 held by one that lacks 10,000, another may take 40,000 and no
// more, waits for the rest, and is served once the first is done. A body
// made whole is no longer kept room for beyond what it holds.
TEST(ByteBudget, AReaderTakesOnlyWhatLeavesEveryoneRoomToFinish) {
  asio::io_context ioc;
  ByteBudget budget(100000);
  Reader first = joined(budget, 60000);
  ASSERT_EQ(first.try_reserve(50000), 50000u);
  first.received(50000);
  Reader second = joined(budget, 60000);
  EXPECT_EQ(second.try_reserve(60000), 40000u);
  second.received(40000);
  // The first still gets all it declared.
  EXPECT_EQ(first.try_reserve(60000), 10000u);
  first.received(10000);
  EXPECT_EQ(budget.usage().held, 100000u);

  Wait rest;
  asio::co_spawn(ioc, reserve(second, 20000, rest), asio::detached);
  settle(ioc);
  EXPECT_FALSE(rest.got);
  EXPECT_EQ(budget.usage().waiting, 1u);
  first.leave();
  settle(ioc);
  ASSERT_TRUE(rest.got && *rest.got);
  EXPECT_EQ(**rest.got, 20000u);
  second.received(20000);
  EXPECT_EQ(budget.usage().waiting, 0u);

  // Declared much, whole at little: what it did not need stops counting.
  second.leave();
  Reader chunked = joined(budget, 99000);
  ASSERT_EQ(chunked.try_reserve(60000), 60000u);
  chunked.received(60000);
  Reader next = joined(budget, 50000);
  EXPECT_EQ(next.try_reserve(1000), 1000u);  // the 39,000 chunked lacks stay free
  next.received(1000);
  EXPECT_EQ(next.try_reserve(50000), 0u);
  chunked.complete();
  EXPECT_EQ(next.try_reserve(50000), 39000u);
}

// Nothing but what the others hold keeps a body waiting. A body whose read
// has waited on its client for any time holds its bytes and its read, and
// a body that arrives later, whose whole length fits in what is free, takes
// it at once: neither the stalled one's declared length nor a period of
// idling stands in its way, and nothing needs to move once the stalled
// body's bytes come again. A small body fits beside one that lacks more
// than is free, since it finishes first.
TEST(ByteBudget, WhatOthersDeclaredButDoNotHoldKeepsNobodyWaiting) {
  asio::io_context ioc;
  ByteBudget budget(100000);
  Reader stalled = joined(budget, 100000);
  ASSERT_EQ(stalled.try_reserve(10000), 10000u);  // a read that does not return
  std::this_thread::sleep_for(20ms);              // however long it has idled
  Reader later = joined(budget, 60000);
  Wait at_once;
  asio::co_spawn(ioc, reserve(later, 60000, at_once), asio::detached);
  settle(ioc);
  ASSERT_TRUE(at_once.got && *at_once.got);
  EXPECT_EQ(**at_once.got, 60000u);
  EXPECT_EQ(budget.usage().waiting, 0u);
  later.received(60000);
  // 30,000 free while the stalled one lacks 90,000: a small body finishes
  // first, so it fits.
  Reader small = joined(budget, 1209);
  EXPECT_EQ(small.try_reserve(1209), 1209u);
  small.received(1209);
  // The stalled one's bytes come: it goes on with what is free at once.
  stalled.received(10000);
  EXPECT_EQ(stalled.try_reserve(65536), 30000u - 1209u);
  stalled.received(30000 - 1209);
  EXPECT_EQ(budget.usage().held, 100000u);
  later.leave();
  small.leave();
  EXPECT_EQ(stalled.try_reserve(65536), 61209u);
}

// One owner's bodies hold at most the share, however much is free, and
// within it they too leave each other room to finish; the others' bodies go
// on beside them; a body larger than the share is refused.
TEST(ByteBudget, OneOwnerHoldsAtMostItsShare) {
  asio::io_context ioc;
  ByteBudget budget(100000, 25000);
  EXPECT_EQ(budget.share(), 25000u);
  EXPECT_EQ(budget.join(25001, "hog").error(), Refusal::Oversized);
  Reader hog1 = joined(budget, 20000, "hog");
  ASSERT_EQ(hog1.try_reserve(15000), 15000u);
  hog1.received(15000);
  Reader hog2 = joined(budget, 20000, "hog");
  EXPECT_EQ(hog2.try_reserve(20000), 5000u);  // hog1 still lacks 5,000
  hog2.received(5000);
  EXPECT_EQ(hog2.owner_held(), 20000u);
  Reader hog3 = joined(budget, 10000, "hog");
  Wait hog_waits;
  asio::co_spawn(ioc, reserve(hog3, 10000, hog_waits), asio::detached);
  settle(ioc);
  EXPECT_FALSE(hog_waits.got);

  Reader other = joined(budget, 25000, "other");
  EXPECT_EQ(other.try_reserve(25000), 25000u);
  other.received(25000);
  EXPECT_EQ(budget.usage().owners, 2u);
  EXPECT_EQ(budget.usage().held, 45000u);

  // hog1 whole and gone: its 20,000 come back to the hog's share.
  EXPECT_EQ(hog1.try_reserve(5000), 5000u);
  hog1.received(5000);
  hog1.leave();
  settle(ioc);
  ASSERT_TRUE(hog_waits.got && *hog_waits.got);
  EXPECT_EQ(**hog_waits.got, 10000u);
  hog3.received(10000);
  EXPECT_LE(hog3.owner_held(), 25000u);
  hog2.leave();
  hog3.leave();
  other.leave();
  EXPECT_EQ(budget.usage().owners, 0u);
  EXPECT_EQ(budget.usage().held, 0u);
}

// What one round of readers did.
struct Outcome {
  int finished = 0;
  std::uint64_t peak = 0;
  std::uint64_t owner_peak = 0;  // the most one owner's bodies held
};

// A body of `declared` bytes read in pieces of random size, some reads
// filling less than they reserved, with yields between, then held for a
// while (written out) before it goes.
asio::awaitable<void> body(ByteBudget& budget, std::uint64_t declared, std::string owner,
                           unsigned seed, Outcome& out) {
  std::mt19937 random(seed);
  const auto executor = co_await asio::this_coro::executor;
  auto reader = budget.join(declared, owner);
  if (!reader) co_return;
  while (reader->held() < declared) {
    const std::uint64_t piece = 1 + random() % 20000;
    auto got = co_await reader->reserve(piece);
    if (!got) co_return;
    const std::uint64_t filled = random() % 4 == 0 ? *got / 2 : *got;
    co_await asio::post(executor, asio::use_awaitable);
    reader->received(filled);
    out.peak = std::max(out.peak, budget.usage().held);
    out.owner_peak = std::max(out.owner_peak, reader->owner_held());
  }
  reader->complete();
  for (unsigned i = random() % 5; i > 0; --i) co_await asio::post(executor, asio::use_awaitable);
  ++out.finished;
}

// Many bodies at once, together declaring several times the budget, each
// read in pieces as its bytes come: they fill the budget together with
// partial bodies, and still every one finishes, neither the budget nor an
// owner's share (half of it, three owners) ever passed. Nothing here waits
// on the clock: when no reader can go on, the loop runs dry and the count
// tells.
TEST(ByteBudget, PartialBodiesThatFillTheBudgetTogetherAllFinish) {
  constexpr std::uint64_t kCapacity = 100000;
  constexpr int kBodies = 40;
  for (unsigned round = 0; round < 30; ++round) {
    asio::io_context ioc;
    ByteBudget budget(kCapacity, kCapacity / 2);
    Outcome out;
    std::mt19937 random(round);
    for (int i = 0; i < kBodies; ++i) {
      const std::uint64_t declared = 1 + random() % (kCapacity / 2);
      std::string owner = "owner-" + std::to_string(random() % 3);
      asio::co_spawn(ioc, body(budget, declared, std::move(owner), random(), out), asio::detached);
    }
    // Runs while anything can run.
    while (ioc.poll() > 0) {
      ioc.restart();
    }
    ASSERT_EQ(out.finished, kBodies) << "round " << round << ": " << budget.usage().waiting
                                     << " waiting, " << budget.usage().held << " held";
    EXPECT_LE(out.peak, kCapacity) << "round " << round;
    EXPECT_GT(out.peak, kCapacity / 2) << "round " << round;
    EXPECT_LE(out.owner_peak, kCapacity / 2) << "round " << round;
    EXPECT_EQ(budget.usage().held, 0u) << "round " << round;
  }
}

// A reader that fails (returns early, throws) gives its bytes back; one
// cancelled while it waits stops waiting, and one cancelled as its grant
// lands gives the grant back; one whose loop goes away while it waits
// stops waiting too.
TEST(ByteBudget, BytesComeBackOnFailureAndOnCancellation) {
  asio::io_context ioc;
  ByteBudget budget(100000);

  auto fails = [&](bool throws) -> asio::awaitable<int> {
    auto reader = budget.join(70000);
    if (!reader) co_return -1;
    auto got = co_await reader->reserve(70000);
    if (!got) co_return -1;
    reader->received(*got);
    if (throws) throw std::runtime_error("write failed");
    co_return 1;  // an early error answer, the reader still in scope
  };
  for (const bool throws : {false, true}) {
    bool threw = false;
    asio::co_spawn(ioc, fails(throws), [&](std::exception_ptr e, int) { threw = e != nullptr; });
    settle(ioc);
    EXPECT_EQ(threw, throws);
    EXPECT_EQ(budget.usage().held, 0u) << "throws " << throws;
  }

  Reader full = joined(budget, 100000);
  ASSERT_EQ(full.try_reserve(100000), 100000u);
  full.received(100000);
  Reader first = joined(budget, 50000);
  Reader second = joined(budget, 10000);
  Wait cancelled, granted;
  asio::cancellation_signal cancel;
  asio::co_spawn(ioc, reserve(first, 50000, cancelled),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(ioc, reserve(second, 10000, granted), asio::detached);
  settle(ioc);
  EXPECT_EQ(budget.usage().waiting, 2u);
  cancel.emit(asio::cancellation_type::terminal);
  settle(ioc);
  ASSERT_TRUE(cancelled.got);
  ASSERT_FALSE(*cancelled.got);
  EXPECT_EQ(cancelled.got->error(), Refusal::Cancelled);
  EXPECT_EQ(budget.usage().waiting, 1u);

  // Cancelled in the same turn as its grant lands: the grant comes back.
  asio::cancellation_signal late;
  Wait landed;
  asio::co_spawn(ioc, reserve(first, 50000, landed),
                 asio::bind_cancellation_slot(late.slot(), asio::detached));
  settle(ioc);
  full.leave();  // grants both waiters
  late.emit(asio::cancellation_type::terminal);
  settle(ioc);
  ASSERT_TRUE(granted.got && *granted.got);
  second.received(**granted.got);
  EXPECT_EQ(first.held() + second.held(), budget.usage().held);
  if (landed.got && *landed.got) first.received(**landed.got);
  first.leave();
  second.leave();
  EXPECT_EQ(budget.usage().held, 0u);
  EXPECT_EQ(budget.usage().waiting, 0u);

  // A waiter whose loop goes away while it waits stops waiting.
  Reader hold = joined(budget, 100000);
  ASSERT_EQ(hold.try_reserve(100000), 100000u);
  Reader gone_reader = joined(budget, 30000);
  {
    Wait gone;
    asio::io_context other;
    asio::co_spawn(other, reserve(gone_reader, 30000, gone), asio::detached);
    settle(other);
    EXPECT_EQ(budget.usage().waiting, 1u);
  }
  EXPECT_EQ(budget.usage().waiting, 0u);
  gone_reader.leave();
  hold.leave();
  EXPECT_EQ(budget.usage().held, 0u);
}

// What the racing bodies saw, shared by all of them.
struct Tally {
  std::atomic<std::uint64_t> peak{0};
  std::atomic<std::uint64_t> owner_peak{0};
  std::atomic<int> whole{0};
  std::atomic<int> gave_up{0};
  std::atomic<int> finished{0};
};

// A body read in pieces, each wait for room bounded by `patience` (a body
// that gives up goes, as an upload answered busy does).
asio::awaitable<void> racing_body(ByteBudget& budget, Tally& tally, std::uint64_t declared,
                                  std::string owner, std::chrono::microseconds patience,
                                  unsigned seed) {
  std::mt19937 random(seed);
  auto reader = budget.join(declared, owner);
  bool whole = true;
  while (reader->held() < declared) {
    auto wait = reader->reserve(1 + random() % 300);
    auto got =
        co_await before_deadline(std::move(wait), std::chrono::steady_clock::now() + patience);
    if (!got || !*got) {
      whole = false;
      break;
    }
    reader->received(**got);
    const auto now = budget.usage().held;
    auto seen = tally.peak.load();
    while (now > seen && !tally.peak.compare_exchange_weak(seen, now)) {
    }
    const auto mine = reader->owner_held();
    seen = tally.owner_peak.load();
    while (mine > seen && !tally.owner_peak.compare_exchange_weak(seen, mine)) {
    }
  }
  if (whole) {
    ++tally.whole;
  } else {
    ++tally.gave_up;
  }
  reader->leave();
  ++tally.finished;
}

// Many bodies on four threads, each on a strand of its own, most giving up
// at random deadlines that race their grants: neither the budget nor an
// owner's share is ever passed, and in the end all bytes are back and
// nobody waits. Repeated.
TEST(ByteBudget, ReadersNeverPassTheBudgetUnderRacingDeadlines) {
  constexpr std::uint64_t kCapacity = 1000;
  constexpr int kBodies = 200;
  for (int round = 0; round < 20; ++round) {
    asio::io_context ioc(4);
    ByteBudget budget(kCapacity, kCapacity / 2);
    Tally tally;
    std::mt19937 random(static_cast<unsigned>(round));
    for (int i = 0; i < kBodies; ++i) {
      const std::uint64_t declared = 1 + random() % (kCapacity / 2);
      std::string owner = "owner-" + std::to_string(random() % 4);
      // Every eighth body waits as long as it takes: however the machine's
      // load stretches the others' waits, some bodies are read whole.
      const auto patience = i % 8 == 0 ? std::chrono::microseconds(std::chrono::hours(1))
                                       : std::chrono::microseconds(random() % 3000);
      asio::co_spawn(asio::make_strand(ioc),
                     racing_body(budget, tally, declared, std::move(owner), patience, random()),
                     asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(tally.finished.load(), kBodies) << "round " << round;
    EXPECT_GT(tally.whole.load(), 0) << "round " << round;
    EXPECT_LE(tally.peak.load(), kCapacity) << "round " << round;
    EXPECT_LE(tally.owner_peak.load(), kCapacity / 2) << "round " << round;
    EXPECT_EQ(budget.usage().held, 0u) << "round " << round;
    EXPECT_EQ(budget.usage().readers, 0u) << "round " << round;
    EXPECT_EQ(budget.usage().waiting, 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace qor::async
