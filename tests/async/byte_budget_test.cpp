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
#include "testing/coroutine/framed.hpp"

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

// A loose body takes only what leaves room for every loose body's rest;
// when a read does not fit so, the body's rest is kept for it if that fits
// in what is free, else it takes the part that fits, else it waits. With
// 50,000 of 100,000 held by one that lacks 10,000, a 60,000 body fits
// neither way and waits; a 30,000 read of a 45,000 body fits loose beside
// the first's rest, after which the first's own last read no longer fits
// loose (the second's rest must stay free) and is kept. The waiting body is
// served once the first is gone, and what is kept for it is its own. A body
// made whole is no longer counted beyond what it holds.
TEST(ByteBudget, AReaderTakesOnlyWhatLeavesEveryoneRoomToFinish) {
  asio::io_context ioc;
  ByteBudget budget(100000);
  Reader first = joined(budget, 60000);
  ASSERT_EQ(first.try_reserve(50000), 50000u);
  first.received(50000);
  EXPECT_FALSE(first.kept());
  Reader second = joined(budget, 60000);
  EXPECT_EQ(second.try_reserve(60000), 0u);
  Reader third = joined(budget, 45000);
  EXPECT_EQ(third.try_reserve(30000), 30000u);
  EXPECT_FALSE(third.kept());
  third.received(30000);
  // Loose, the first could take 5,000 (third's 15,000 stay clear); kept, all.
  EXPECT_EQ(first.try_reserve(60000), 10000u);
  EXPECT_TRUE(first.kept());
  first.received(10000);
  // 10,000 free, the third lacks 15,000: the part that fits.
  EXPECT_EQ(third.try_reserve(15000), 10000u);
  third.received(10000);
  EXPECT_EQ(budget.usage().held, 100000u);
  EXPECT_EQ(budget.usage().reserved, 0u);

  Wait rest;
  asio::co_spawn(ioc, reserve(second, 20000, rest), asio::detached);
  settle(ioc);
  EXPECT_FALSE(rest.got);
  EXPECT_EQ(budget.usage().waiting, 1u);
  first.leave();
  settle(ioc);
  ASSERT_TRUE(rest.got && *rest.got);
  EXPECT_EQ(**rest.got, 20000u);
  EXPECT_TRUE(second.kept());
  EXPECT_EQ(budget.usage().waiting, 0u);
  EXPECT_EQ(budget.usage().reserved, 40000u);
  // What is kept for the second is not the third's to take.
  EXPECT_EQ(third.try_reserve(5000), 0u);
  second.received(20000);
  EXPECT_EQ(second.try_reserve(60000), 40000u);
  second.received(40000);
  second.leave();
  EXPECT_EQ(third.try_reserve(5000), 5000u);
  third.received(5000);
  third.leave();

  // Declared much, whole at little: what it did not need stops counting.
  Reader chunked = joined(budget, 99000);
  ASSERT_EQ(chunked.try_reserve(60000), 60000u);
  chunked.received(60000);
  Reader next = joined(budget, 45000);
  // Its rest fits neither beside the 39,000 chunked lacks nor in what is free.
  EXPECT_EQ(next.try_reserve(45000), 0u);
  chunked.complete();
  EXPECT_EQ(next.try_reserve(45000), 40000u);
  EXPECT_FALSE(next.kept());
}

// The same holds across owners, each within its own share: beside a's
// loose body lacking 10,000 and w's whole 5,000, b's body of 50,000 takes
// 40,000 of the 45,000 free, leaving a's rest room among what loose bodies
// do not hold; neither then goes on until w gives its 5,000 back, and then
// both finish in turn.
TEST(ByteBudget, LooseBodiesOfSeveralOwnersLeaveRoomForEachOthersRests) {
  ByteBudget budget(100000, 60000);
  Reader a = joined(budget, 60000, "a");
  ASSERT_EQ(a.try_reserve(50000), 50000u);
  a.received(50000);
  Reader w = joined(budget, 5000, "w");
  ASSERT_EQ(w.try_reserve(5000), 5000u);
  w.received(5000);
  Reader b = joined(budget, 50000, "b");
  EXPECT_EQ(b.try_reserve(45000), 40000u);
  EXPECT_FALSE(b.kept());
  b.received(40000);
  EXPECT_EQ(a.try_reserve(10000), 0u);
  EXPECT_EQ(b.try_reserve(10000), 0u);
  w.leave();
  EXPECT_EQ(a.try_reserve(10000), 10000u);
  a.received(10000);
  a.leave();
  EXPECT_EQ(b.try_reserve(10000), 10000u);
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
// within it they too leave each other room to finish: a second body whose
// rest does not fit beside the first's waits, a small one that does goes
// on; the others' bodies go on beside them; a body larger than the share is
// refused.
TEST(ByteBudget, OneOwnerHoldsAtMostItsShare) {
  asio::io_context ioc;
  ByteBudget budget(100000, 25000);
  EXPECT_EQ(budget.share(), 25000u);
  EXPECT_EQ(budget.join(25001, "hog").error(), Refusal::Oversized);
  Reader hog1 = joined(budget, 20000, "hog");
  ASSERT_EQ(hog1.try_reserve(15000), 15000u);
  hog1.received(15000);
  Reader hog2 = joined(budget, 20000, "hog");
  EXPECT_EQ(hog2.try_reserve(20000), 0u);  // 10,000 of the share left
  // 5,000 fit beside the 5,000 hog1 still lacks.
  Reader hog3 = joined(budget, 5000, "hog");
  EXPECT_EQ(hog3.try_reserve(5000), 5000u);
  hog3.received(5000);
  EXPECT_EQ(hog3.owner_held(), 20000u);
  Wait hog_waits;
  asio::co_spawn(ioc, reserve(hog2, 20000, hog_waits), asio::detached);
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
  EXPECT_EQ(**hog_waits.got, 20000u);
  hog2.received(20000);
  EXPECT_EQ(hog2.owner_held(), 25000u);
  hog2.leave();
  hog3.leave();
  other.leave();
  EXPECT_EQ(budget.usage().owners, 0u);
  EXPECT_EQ(budget.usage().held, 0u);
  EXPECT_EQ(budget.usage().active, 0u);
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
    asio::co_spawn(ioc, qor::testing::framed(fails, throws),
                   [&](std::exception_ptr e, int) { threw = e != nullptr; });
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

// A body that enqueues: what enqueue said and, once it waits, what the wait
// brought.
struct Queuing {
  std::optional<std::expected<ByteBudget::Queued, Refusal>> queued;
  std::optional<std::expected<std::uint64_t, Refusal>> got;
};

asio::awaitable<void> enqueue_and_wait(Reader& reader, std::uint64_t bytes, Queuing& out) {
  out.queued.emplace(reader.enqueue(bytes));
  if (!*out.queued || !(*out.queued)->waiting) co_return;
  auto got = co_await reader.wait();
  out.got.emplace(got);
}

// One owner with a thousand bodies that each declare the largest length
// while the first holds a little and stalls: the next 32 wait, in its own
// queue (only the first of them begins the owner's wait), every later one
// is refused Busy at once, and another owner's body goes on at once
// beside them. Once the stalled body goes, the owner's waiting bodies are
// admitted one at a time, in the order they joined, each once the one
// before it is gone (each keeps the whole share).
TEST(ByteBudget, OneOwnersBodiesWaitInItsOwnBoundedQueueOneAfterAnother) {
  asio::io_context ioc;
  constexpr std::uint64_t kShare = 100000;
  ByteBudget budget(4 * kShare, kShare);
  Reader stalled = joined(budget, kShare, "hog");
  ASSERT_EQ(stalled.try_reserve(1000), 1000u);
  stalled.received(1000);

  constexpr std::size_t kBodies = 1000;
  std::vector<Reader> hog;
  std::vector<Queuing> queued(kBodies);
  for (std::size_t i = 0; i < kBodies; ++i) hog.push_back(joined(budget, kShare, "hog"));
  for (std::size_t i = 0; i < kBodies; ++i) {
    asio::co_spawn(ioc, enqueue_and_wait(hog[i], 65536, queued[i]), asio::detached);
  }
  settle(ioc);
  std::size_t waiting = 0, busy = 0, began = 0;
  for (const auto& q : queued) {
    ASSERT_TRUE(q.queued);
    if (!*q.queued) {
      EXPECT_EQ(q.queued->error(), Refusal::Busy);
      ++busy;
      continue;
    }
    EXPECT_TRUE((*q.queued)->waiting);
    waiting += (*q.queued)->waiting ? 1 : 0;
    began += (*q.queued)->owner_began_waiting ? 1 : 0;
  }
  EXPECT_EQ(waiting, ByteBudget::kWaitingPerOwner);
  EXPECT_EQ(busy, kBodies - ByteBudget::kWaitingPerOwner);
  EXPECT_EQ(began, 1u);
  EXPECT_TRUE(*queued[0].queued && (*queued[0].queued)->owner_began_waiting);
  EXPECT_EQ(budget.usage().waiting, ByteBudget::kWaitingPerOwner);
  // The refused ones hold nothing and are gone with their readers.
  for (std::size_t i = ByteBudget::kWaitingPerOwner; i < kBodies; ++i) hog[i].leave();

  Reader honest = joined(budget, kShare, "honest");
  EXPECT_EQ(honest.try_reserve(65536), 65536u);
  honest.received(65536);

  stalled.leave();
  for (std::size_t i = 0; i < ByteBudget::kWaitingPerOwner; ++i) {
    settle(ioc);
    for (std::size_t j = 0; j < ByteBudget::kWaitingPerOwner; ++j) {
      EXPECT_EQ(queued[j].got.has_value(), j <= i) << "admitted " << j << " at turn " << i;
    }
    ASSERT_TRUE(queued[i].got && *queued[i].got);
    EXPECT_EQ(**queued[i].got, 65536u);
    EXPECT_TRUE(hog[i].kept());
    EXPECT_EQ(budget.usage().waiting, ByteBudget::kWaitingPerOwner - i - 1);
    hog[i].leave();
  }
  honest.leave();
  EXPECT_EQ(budget.usage().held, 0u);
  EXPECT_EQ(budget.usage().reserved, 0u);
  EXPECT_EQ(budget.usage().owners, 0u);
  EXPECT_EQ(budget.usage().active, 0u);
}

// Waiting owners are admitted in the order they began to wait, and only the
// first of that order is tried: one whose rest would fit waits behind one
// whose rest does not. While one waits, the bodies of other owners that are
// not kept take nothing, however much is free: they wait behind it.
TEST(ByteBudget, WaitingOwnersAreAdmittedInTurnAndOthersDoNotPassThem) {
  asio::io_context ioc;
  ByteBudget budget(100000);
  // Whole bodies: 94,500 and 500 of one owner, 2,000 of y's; 3,000 free.
  Reader big = joined(budget, 94500, "big");
  Reader small = joined(budget, 500, "big");
  Reader y0 = joined(budget, 2000, "y");
  for (Reader* r : {&big, &small, &y0}) {
    const std::uint64_t all = r->declared();
    ASSERT_EQ(r->try_reserve(all), all);
    r->received(all);
  }
  // x needs 3,500, more than is free: it waits.
  Reader x = joined(budget, 3500, "x");
  Queuing x_wait;
  asio::co_spawn(ioc, enqueue_and_wait(x, 3500, x_wait), asio::detached);
  settle(ioc);
  ASSERT_TRUE(x_wait.queued && *x_wait.queued && (*x_wait.queued)->waiting);
  // 2,000 are free, but x waits first: y waits behind it.
  Reader y1 = joined(budget, 2000, "y");
  EXPECT_EQ(y1.try_reserve(2000), 0u);
  Queuing y_wait;
  asio::co_spawn(ioc, enqueue_and_wait(y1, 2000, y_wait), asio::detached);
  settle(ioc);
  ASSERT_TRUE(y_wait.queued && *y_wait.queued && (*y_wait.queued)->waiting);
  EXPECT_EQ(budget.usage().waiting, 2u);
  Reader tiny = joined(budget, 1000, "tiny");
  EXPECT_EQ(tiny.try_reserve(1000), 0u);
  tiny.leave();

  // 3,500 free: x is admitted, and y, whose 2,000 would fit, is not yet.
  small.leave();
  settle(ioc);
  ASSERT_TRUE(x_wait.got && *x_wait.got);
  EXPECT_EQ(**x_wait.got, 3500u);
  EXPECT_FALSE(y_wait.got);
  big.leave();
  settle(ioc);
  ASSERT_TRUE(y_wait.got && *y_wait.got);
  EXPECT_EQ(**y_wait.got, 2000u);
}

// Four owners hold more than an equal part among the five holding or
// waiting (100,000 / 5) while the fifth waits: each of the four is pressed,
// the waiting one is not. What loose bodies hold leaves no room for the
// fifth's whole length, so loose bodies take no more, but a body whose rest
// fits is kept and finishes; once it is gone the fifth is admitted, and
// nobody is pressed any more.
TEST(ByteBudget, OwnersOverAnEqualPartArePressedWhileAnotherWaits) {
  asio::io_context ioc;
  ByteBudget budget(100000);
  std::vector<Reader> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(joined(budget, 30000, "account-" + std::to_string(i)));
    ASSERT_EQ(four.back().try_reserve(22000), 22000u) << i;
    four.back().received(22000);
  }
  for (const Reader& r : four) EXPECT_FALSE(r.pressed());
  Reader fifth = joined(budget, 20000, "fifth");
  Queuing waits;
  asio::co_spawn(ioc, enqueue_and_wait(fifth, 20000, waits), asio::detached);
  settle(ioc);
  ASSERT_TRUE(waits.queued && *waits.queued && (*waits.queued)->waiting);
  EXPECT_EQ(budget.usage().active, 5u);
  for (const Reader& r : four) EXPECT_TRUE(r.pressed());
  EXPECT_FALSE(fifth.pressed());
  // 12,000 free, less than the 20,000 the fifth needs beside what loose
  // bodies hold: a loose read fits no more, but a whole rest of 8,000 does.
  EXPECT_EQ(four[0].try_reserve(4000), 4000u);
  EXPECT_TRUE(four[0].kept());
  four[0].received(4000);
  EXPECT_EQ(four[1].try_reserve(4096), 0u);
  EXPECT_FALSE(waits.got);
  EXPECT_EQ(four[0].try_reserve(4000), 4000u);
  four[0].received(4000);
  four[0].complete();
  four[0].leave();
  settle(ioc);
  ASSERT_TRUE(waits.got && *waits.got);
  EXPECT_EQ(**waits.got, 20000u);
  for (std::size_t i = 1; i < four.size(); ++i) EXPECT_FALSE(four[i].pressed()) << i;
}

// A large new body waits while small bodies join one after another, each
// taking loose what it needs: once the large one contends, loose bodies
// take no more than leaves its length room, so it is admitted after the
// small ones in flight are through, not starved by the ones still coming.
TEST(ByteBudget, ALargeBodyIsNotStarvedByManySmallOnesJoiningOneAfterAnother) {
  asio::io_context ioc;
  ByteBudget budget(100000);
  struct Stream {
    ByteBudget& budget;
    int started = 0;
    bool stop = false;
  } stream{budget};
  // Twenty small bodies in flight, each started as one ends, each reading
  // 4,000 of its 8,000 and then the rest after a turn of the loop.
  const auto small = [](Stream& s) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    while (!s.stop) {
      ++s.started;
      auto reader = s.budget.join(8000, "small-" + std::to_string(s.started));
      while (reader && reader->held() < 8000) {
        auto got = co_await reader->reserve(4000);
        if (!got) break;
        co_await asio::post(executor, asio::use_awaitable);
        reader->received(*got);
      }
    }
  };
  for (int i = 0; i < 20; ++i) asio::co_spawn(ioc, small(stream), asio::detached);
  for (int i = 0; i < 50; ++i) ioc.run_one();
  ASSERT_GT(budget.usage().held, 40000u);
  Reader large = joined(budget, 90000, "large");
  Queuing waits;
  asio::co_spawn(ioc, enqueue_and_wait(large, 65536, waits), asio::detached);
  const int started_before = stream.started;
  for (int i = 0; i < 100000 && !waits.got; ++i) ioc.run_one();
  ASSERT_TRUE(waits.got && *waits.got) << stream.started - started_before << " small bodies later";
  EXPECT_LT(stream.started - started_before, 100);
  stream.stop = true;
  large.leave();
  ioc.restart();
  ioc.run();
  EXPECT_EQ(budget.usage().held, 0u);
  EXPECT_EQ(budget.usage().readers, 0u);
}

// What a round of the property below saw.
struct Census {
  int whole = 0;
  int gave_up = 0;
  int refused = 0;
  std::uint64_t peak = 0;        // held and kept
  std::uint64_t owner_peak = 0;  // one owner's, held and kept
};

// A body read in random pieces, a quarter of the reads filling half, with
// yields between; one in eight ends early and gives up (as a body cut for
// its rate goes), one in eight is whole before its declared length (a
// chunked body shorter than announced). Every step is checked against the
// bounds.
asio::awaitable<void> random_body(ByteBudget& budget, std::uint64_t declared, std::string owner,
                                  unsigned seed, Census& out) {
  std::mt19937 random(seed);
  const auto executor = co_await asio::this_coro::executor;
  auto reader = budget.join(declared, owner);
  if (!reader) co_return;
  const unsigned fate = random() % 8;
  const std::uint64_t stop_at = fate < 2 ? random() % (declared + 1) : declared;
  while (reader->held() < stop_at) {
    auto got = co_await reader->reserve(1 + random() % 70000);
    if (!got) {
      if (got.error() == Refusal::Busy) ++out.refused;
      co_return;
    }
    const auto usage = budget.usage();
    out.peak = std::max(out.peak, usage.held + usage.reserved);
    out.owner_peak = std::max(out.owner_peak, reader->owner_held() + reader->owner_reserved());
    const std::uint64_t filled = random() % 4 == 0 ? *got / 2 : *got;
    co_await asio::post(executor, asio::use_awaitable);
    reader->received(filled);
  }
  if (fate == 0) {
    ++out.gave_up;
    co_return;
  }
  reader->complete();
  for (unsigned i = random() % 5; i > 0; --i) co_await asio::post(executor, asio::use_awaitable);
  ++out.whole;
}

// The property: however many bodies of however many owners, of whatever
// lengths up to the largest, read in whatever pieces, every body ends
// (whole, given up or refused while its owner's queue is full), nothing
// waits once they have, and neither the capacity nor an owner's share is
// ever passed. Rounds of up to 400 bodies over 1 to 3 owners or 1 to 60,
// capacities from one largest body to twelve, shares of one largest body or
// between. Nothing waits on the clock: when no body can go on the loop runs
// dry and the count tells.
TEST(ByteBudget, ManyBodiesOfManyOwnersAllFinish) {
  for (unsigned round = 0; round < 200; ++round) {
    std::mt19937 random(1000 + round);
    const std::uint64_t largest = 10000 + random() % 90000;
    const std::uint64_t capacity = largest * (1 + random() % 12);
    const std::uint64_t share =
        round % 2 == 0 ? largest : largest + random() % (capacity - largest + 1);
    const int bodies = 50 + static_cast<int>(random() % 351);
    const unsigned owners = 1 + random() % (round % 3 == 0 ? 3 : 60);
    asio::io_context ioc;
    ByteBudget budget(capacity, share, largest);
    Census out;
    for (int i = 0; i < bodies; ++i) {
      const std::uint64_t declared = 1 + random() % largest;
      std::string owner = "owner-" + std::to_string(random() % owners);
      asio::co_spawn(ioc, random_body(budget, declared, std::move(owner), random(), out),
                     asio::detached);
    }
    while (ioc.poll() > 0) ioc.restart();
    const auto usage = budget.usage();
    SCOPED_TRACE(::testing::Message() << "round " << round << ": capacity " << capacity
                                      << ", share " << share << ", largest " << largest << ", "
                                      << bodies << " bodies of " << owners << " owners");
    ASSERT_EQ(out.whole + out.gave_up + out.refused, bodies)
        << usage.waiting << " waiting, " << usage.held << " held, " << usage.reserved << " kept";
    EXPECT_GT(out.whole, 0);
    EXPECT_LE(out.peak, capacity);
    EXPECT_LE(out.owner_peak, share);
    EXPECT_EQ(usage.held, 0u);
    EXPECT_EQ(usage.reserved, 0u);
    EXPECT_EQ(usage.waiting, 0u);
    EXPECT_EQ(usage.readers, 0u);
    EXPECT_EQ(usage.owners, 0u);
    EXPECT_EQ(usage.active, 0u);
  }
}

}  // namespace
}  // namespace qor::async
