// The budget that bounds the memory of the upload bodies in flight: a body
// holds what it received and one read's worth more, and nothing another
// declared keeps it waiting; an owner's new bodies wait for its own bodies
// in progress, never for another's; when memory runs short a body of the
// owner holding most beyond an equal part gives way (at once for an owner
// within its part, after the hold bound for any other), so bodies that fill
// the budget together all end; bytes come back on every path (success,
// failure, cut, cancellation while waiting, cancellation as the grant
// lands).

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
#include "testing/timeout/factor.hpp"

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

// A body that enqueues: what enqueue said and, once it waits, what the wait
// brought.
struct Queuing {
  std::optional<std::expected<ByteBudget::Queued, Refusal>> queued;
  std::optional<std::expected<std::uint64_t, Refusal>> got;
  bool waits() const { return queued && *queued && (*queued)->waiting; }
};

asio::awaitable<void> enqueue_and_wait(Reader& reader, std::uint64_t bytes, Queuing& out) {
  out.queued.emplace(reader.enqueue(bytes));
  if (!*out.queued || !(*out.queued)->waiting) co_return;
  auto got = co_await reader.wait();
  out.got.emplace(got);
}

// Whether until_cut of a reader completed, and how.
struct CutSeen {
  std::optional<bool> cut;
};

asio::awaitable<void> watch_cut(Reader& reader, CutSeen& out) {
  out.cut = co_await reader.until_cut();
}

// Runs the loop until `done` holds or a test-scaled 20 seconds have passed.
template <class Done>
void run_until(asio::io_context& ioc, Done done) {
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(20s);
  ioc.restart();
  while (!done() && std::chrono::steady_clock::now() < until) ioc.run_one_for(10ms);
}

// A reader that takes `bytes` in reads of at most 65,536 and keeps them.
void fill(Reader& reader, std::uint64_t bytes) {
  while (bytes > 0) {
    const std::uint64_t got = reader.try_reserve(std::min<std::uint64_t>(bytes, 65536));
    ASSERT_GT(got, 0u) << bytes << " left";
    reader.received(got);
    bytes -= got;
  }
}

// A body holds what arrived and the read in flight, never more than it
// declared; what a read did not fill goes back at once, all of it when the
// reader goes; a body larger than the largest is refused when it joins.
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

// Nothing a body declared is held for it, and no owner has a floor: however
// many owners each have a body that declared the whole capacity and holds a
// kilobyte, another owner's body takes all the rest at once, read by read,
// and nobody waits or is cut.
TEST(ByteBudget, WhatOthersDeclaredHoldsNothing) {
  for (const std::size_t owners : {1u, 40u, 1000u}) {
    SCOPED_TRACE(::testing::Message() << owners << " owners");
    constexpr std::uint64_t kCapacity = 64u << 20;
    ByteBudget budget(kCapacity);
    std::vector<Reader> stalled;
    for (std::size_t i = 0; i < owners; ++i) {
      stalled.push_back(joined(budget, kCapacity, "account-" + std::to_string(i)));
      ASSERT_EQ(stalled.back().try_reserve(1000), 1000u);
      stalled.back().received(1000);
    }
    Reader honest = joined(budget, kCapacity - owners * 1000, "honest");
    fill(honest, kCapacity - owners * 1000);
    EXPECT_EQ(budget.usage().held, kCapacity);
    EXPECT_EQ(budget.usage().waiting, 0u);
    EXPECT_EQ(budget.usage().cut, 0u);
  }
}

// An owner's bodies go in the order they joined. A later body of the owner,
// already reading, takes nothing while an earlier one waits, not even a read
// that fits in what is free: the earlier one is admitted first. A new body
// of the owner waits while the owner's bodies in progress and it, made
// whole, would pass the owner's part (alone, the whole capacity): held back
// by its own owner's bodies only, while another owner's body reads beside
// it, and started once they are through.
TEST(ByteBudget, AnOwnersBodiesGoInTheOrderTheyJoined) {
  asio::io_context ioc;
  ByteBudget budget(100000);
  Reader early = joined(budget, 60000, "u");
  fill(early, 40000);
  Reader late = joined(budget, 30000, "u");
  fill(late, 20000);
  Reader other = joined(budget, 39000, "x");
  fill(other, 39000);
  // 1,000 free: early's read waits (u holds more than its half, so nobody
  // gives way for it).
  Queuing early_wait;
  asio::co_spawn(ioc, enqueue_and_wait(early, 4096, early_wait), asio::detached);
  settle(ioc);
  ASSERT_TRUE(early_wait.waits());
  EXPECT_EQ(late.try_reserve(1000), 0u) << "a later body passed its owner's waiting one";
  other.leave();
  settle(ioc);
  ASSERT_TRUE(early_wait.got && *early_wait.got);
  EXPECT_EQ(**early_wait.got, 4096u);
  early.received(4096);
  EXPECT_EQ(late.try_reserve(1000), 1000u);
  late.received(1000);

  // u's two bodies hold 65,096 and lack 24,904: a third of 30,000 would
  // pass 100,000 with them.
  Reader third = joined(budget, 30000, "u");
  Queuing third_wait;
  asio::co_spawn(ioc, enqueue_and_wait(third, 4096, third_wait), asio::detached);
  settle(ioc);
  ASSERT_TRUE(third_wait.waits());
  Reader beside = joined(budget, 30000, "x");
  EXPECT_EQ(beside.try_reserve(30000), 30000u);
  beside.received(30000);
  beside.leave();
  fill(early, 60000 - 44096);
  early.complete();
  settle(ioc);
  EXPECT_FALSE(third_wait.got) << "started while a whole body still holds its bytes";
  early.leave();
  settle(ioc);
  ASSERT_TRUE(third_wait.got && *third_wait.got);
  EXPECT_EQ(**third_wait.got, 4096u);
  EXPECT_EQ(budget.usage().cut, 0u);
}

// However many owners share the memory, each holding more than an equal
// part once one more owner waits, that owner, within its part, waits behind
// none of them: the latest body of the owner holding most gives way at once
// (its until_cut completes, it takes nothing more, the cause is the part),
// one body only, and what it held goes to the waiting owner once it has
// left, not before. The giving owner's other body is left alone.
TEST(ByteBudget, AnOwnerWithinItsPartMakesOneBeyondItsPartGiveWay) {
  for (const std::size_t owners : {1u, 40u, 1000u}) {
    SCOPED_TRACE(::testing::Message() << owners << " owners");
    asio::io_context ioc;
    constexpr std::uint64_t kCapacity = 4000000;
    ByteBudget budget(kCapacity);
    const std::uint64_t each = kCapacity / owners / 2;
    std::vector<Reader> first, second;
    first.reserve(owners);
    second.reserve(owners);
    for (std::size_t i = 0; i < owners; ++i) {
      const std::string name = "account-" + std::to_string(i);
      first.push_back(joined(budget, each, name));
      second.push_back(joined(budget, each, name));
      fill(first.back(), each);
      fill(second.back(), each);
    }
    ASSERT_EQ(budget.usage().held, kCapacity);
    // Owners of equal holding: the one that joined last gives way.
    Reader& victim = second.back();
    CutSeen seen;
    asio::co_spawn(ioc, watch_cut(victim, seen), asio::detached);
    Reader honest = joined(budget, 1000, "honest");
    Queuing honest_wait;
    asio::co_spawn(ioc, enqueue_and_wait(honest, 1000, honest_wait), asio::detached);
    settle(ioc);
    ASSERT_TRUE(honest_wait.waits());
    ASSERT_TRUE(seen.cut.has_value());
    EXPECT_TRUE(*seen.cut);
    const auto report = victim.cut();
    EXPECT_EQ(report.cause, ByteBudget::Cause::Part);
    EXPECT_EQ(report.owner_held, 2 * each);
    EXPECT_EQ(report.part, kCapacity / (owners + 1));
    EXPECT_EQ(budget.usage().cut, 1u);
    EXPECT_EQ(victim.try_reserve(1), 0u);
    EXPECT_EQ(victim.enqueue(1).error(), Refusal::Cut);
    EXPECT_EQ(first.back().cut().cause, ByteBudget::Cause::None);
    EXPECT_FALSE(honest_wait.got) << "admitted before the cut body gave its bytes back";
    victim.leave();
    settle(ioc);
    ASSERT_TRUE(honest_wait.got && *honest_wait.got);
    EXPECT_EQ(**honest_wait.got, 1000u);
    honest.received(1000);
    // The rest of what the cut body held is free: the next read needs no
    // other body to give way.
    EXPECT_EQ(honest.try_reserve(1000), 0u);  // its whole length is read
    Reader more = joined(budget, 1000, "honest");
    EXPECT_EQ(more.try_reserve(1000), 1000u);
    EXPECT_EQ(budget.usage().cut, 1u);
  }
}

// An owner that waits beyond its own part makes nobody give way at once:
// without a hold bound it waits. With one, once it has waited that long the
// owner holding most gives way, whatever it sends (cause Held): its latest
// body in progress, never a whole one, however late that one joined.
TEST(ByteBudget, PastTheHoldBoundWhoeverHoldsMostGivesWay) {
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "bounded " << bounded);
    asio::io_context ioc;
    ByteBudget budget(100000, 100000, bounded ? 20ms : 0ms);
    Reader a_reading = joined(budget, 40000, "a");
    fill(a_reading, 30000);
    Reader a_whole = joined(budget, 30000, "a");
    fill(a_whole, 30000);
    a_whole.complete();
    Reader b = joined(budget, 60000, "b");
    fill(b, 40000);
    // b holds 40,000 of its part of 50,000 and asks for 15,000 more.
    Queuing b_wait;
    asio::co_spawn(ioc, enqueue_and_wait(b, 15000, b_wait), asio::detached);
    settle(ioc);
    ASSERT_TRUE(b_wait.waits());
    EXPECT_EQ(budget.usage().cut, 0u);
    if (!bounded) {
      ioc.restart();
      ioc.run_for(100ms);
      EXPECT_EQ(budget.usage().cut, 0u);
      EXPECT_FALSE(b_wait.got);
      continue;
    }
    run_until(ioc, [&] { return budget.usage().cut > 0; });
    ASSERT_EQ(a_reading.cut().cause, ByteBudget::Cause::Held);
    EXPECT_EQ(a_reading.cut().owner_held, 60000u);
    EXPECT_EQ(a_whole.cut().cause, ByteBudget::Cause::None);
    EXPECT_EQ(budget.usage().cut, 1u);
    a_reading.leave();
    run_until(ioc, [&] { return b_wait.got.has_value(); });
    ASSERT_TRUE(b_wait.got && *b_wait.got);
    EXPECT_EQ(**b_wait.got, 15000u);
  }
}

// A body cut while it waits stops waiting with Cut, and what it held comes
// back once it leaves; until_cut of a reader that left without a cut says
// so at once.
TEST(ByteBudget, ABodyCutWhileItWaitsStopsWaiting) {
  asio::io_context ioc;
  ByteBudget budget(100000);
  Reader a = joined(budget, 100000, "a");
  fill(a, 90000);
  Reader b = joined(budget, 20000, "b");
  fill(b, 10000);
  Queuing a_wait;
  asio::co_spawn(ioc, enqueue_and_wait(a, 5000, a_wait), asio::detached);
  settle(ioc);
  ASSERT_TRUE(a_wait.waits());
  // b, within its half, needs 5,000: a, beyond its half, gives way.
  Queuing b_wait;
  asio::co_spawn(ioc, enqueue_and_wait(b, 5000, b_wait), asio::detached);
  settle(ioc);
  ASSERT_TRUE(a_wait.got);
  ASSERT_FALSE(*a_wait.got);
  EXPECT_EQ(a_wait.got->error(), Refusal::Cut);
  EXPECT_EQ(budget.usage().waiting, 1u);
  EXPECT_EQ(budget.usage().held, 100000u);
  a.leave();
  settle(ioc);
  ASSERT_TRUE(b_wait.got && *b_wait.got);
  b.received(5000);
  EXPECT_EQ(budget.usage().held, 15000u);
  CutSeen seen;
  Reader c = joined(budget, 10, "c");
  c.leave();
  asio::co_spawn(ioc, watch_cut(c, seen), asio::detached);
  settle(ioc);
  ASSERT_TRUE(seen.cut.has_value());
  EXPECT_FALSE(*seen.cut);
}

// One owner with a thousand bodies that each declare the largest length,
// the first holding a little and stalled: as many as fit the whole capacity
// beside it go on, the next 32 wait in its own queue (only the first of
// them begins the owner's wait), every later one is refused Busy at once,
// and another owner's body goes on at once beside them. Once the owner's
// bodies in progress are gone, its waiting ones start in the order they
// joined, as many as fit its part (half, beside the other owner).
TEST(ByteBudget, OneOwnersBodiesWaitInItsOwnBoundedQueue) {
  asio::io_context ioc;
  constexpr std::uint64_t kLargest = 100000;
  ByteBudget budget(4 * kLargest, kLargest);
  Reader stalled = joined(budget, kLargest, "hog");
  ASSERT_EQ(stalled.try_reserve(1000), 1000u);
  stalled.received(1000);

  constexpr std::size_t kBodies = 1000;
  std::vector<Reader> hog;
  std::vector<Queuing> queued(kBodies);
  for (std::size_t i = 0; i < kBodies; ++i) hog.push_back(joined(budget, kLargest, "hog"));
  for (std::size_t i = 0; i < kBodies; ++i) {
    asio::co_spawn(ioc, enqueue_and_wait(hog[i], 65536, queued[i]), asio::detached);
  }
  settle(ioc);
  std::size_t going = 0, waiting = 0, busy = 0, began = 0;
  for (std::size_t i = 0; i < kBodies; ++i) {
    const auto& q = queued[i];
    ASSERT_TRUE(q.queued);
    if (!*q.queued) {
      EXPECT_EQ(q.queued->error(), Refusal::Busy);
      ++busy;
    } else if ((*q.queued)->waiting) {
      ++waiting;
      began += (*q.queued)->owner_began_waiting ? 1 : 0;
    } else {
      EXPECT_EQ((*q.queued)->granted, 65536u);
      EXPECT_LT(i, 3u);
      ++going;
    }
  }
  EXPECT_EQ(going, 3u);
  EXPECT_EQ(waiting, ByteBudget::kWaitingPerOwner);
  EXPECT_EQ(busy, kBodies - 3 - ByteBudget::kWaitingPerOwner);
  EXPECT_EQ(began, 1u);
  EXPECT_TRUE(queued[3].waits() && (*queued[3].queued)->owner_began_waiting);
  EXPECT_EQ(budget.usage().waiting, ByteBudget::kWaitingPerOwner);
  for (std::size_t i = 3 + ByteBudget::kWaitingPerOwner; i < kBodies; ++i) hog[i].leave();

  Reader honest = joined(budget, kLargest, "honest");
  EXPECT_EQ(honest.try_reserve(65536), 65536u);
  honest.received(65536);

  stalled.leave();
  for (std::size_t i = 0; i < 3; ++i) hog[i].leave();
  settle(ioc);
  for (std::size_t i = 3; i < 3 + ByteBudget::kWaitingPerOwner; ++i) {
    EXPECT_EQ(queued[i].got.has_value(), i < 5) << "body " << i;
  }
  honest.leave();
  for (auto& r : hog) r.leave();
  settle(ioc);
  EXPECT_EQ(budget.usage().held, 0u);
  EXPECT_EQ(budget.usage().waiting, 0u);
  EXPECT_EQ(budget.usage().owners, 0u);
  EXPECT_EQ(budget.usage().active, 0u);
  EXPECT_EQ(budget.usage().cut, 0u);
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
  std::atomic<int> cut{0};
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
    if (got && !*got && got->error() == Refusal::Cut) ++tally.cut;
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

// Many bodies of four owners on four threads, each on a strand of its own,
// most giving up at random deadlines that race their grants, and cuts after
// a hold bound of 200 microseconds racing both: the budget is never passed,
// and in the end all bytes are back and nobody waits. Repeated.
TEST(ByteBudget, ReadersNeverPassTheBudgetUnderRacingDeadlines) {
  constexpr std::uint64_t kCapacity = 1000;
  constexpr int kBodies = 200;
  for (int round = 0; round < 20; ++round) {
    asio::io_context ioc(4);
    ByteBudget budget(kCapacity, kCapacity / 2, 200us);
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
    EXPECT_EQ(budget.usage().held, 0u) << "round " << round;
    EXPECT_EQ(budget.usage().readers, 0u) << "round " << round;
    EXPECT_EQ(budget.usage().waiting, 0u) << "round " << round;
  }
}

// What a round of the property below saw.
struct Census {
  int whole = 0;
  int gave_up = 0;
  int refused = 0;
  int cut = 0;
  std::uint64_t peak = 0;
};

// A body read in random pieces, a quarter of the reads filling half, with
// yields between; one in eight ends early and gives up (as a body cut for
// its rate goes), one in eight is whole before its declared length (a
// chunked body shorter than announced). Every step is checked against the
// bound.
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
      if (got.error() == Refusal::Cut) ++out.cut;
      co_return;
    }
    out.peak = std::max(out.peak, budget.usage().held);
    const std::uint64_t filled = random() % 4 == 0 ? *got / 2 : *got;
    co_await asio::post(executor, asio::use_awaitable);
    if (reader->cut().cause != ByteBudget::Cause::None) {
      ++out.cut;
      co_return;
    }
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
// (whole, given up, refused while its owner's queue is full, or cut), none
// is left waiting, and the capacity is never passed; a lone owner's bodies
// are never cut (its new bodies wait for its own). Rounds of up to 400
// bodies over 1 to 3 owners or 1 to 60, capacities from one largest body
// to twelve, a hold bound of a millisecond.
TEST(ByteBudget, ManyBodiesOfManyOwnersAllEnd) {
  for (unsigned round = 0; round < 200; ++round) {
    std::mt19937 random(1000 + round);
    const std::uint64_t largest = 10000 + random() % 90000;
    const std::uint64_t capacity = largest * (1 + random() % 12);
    const int bodies = 50 + static_cast<int>(random() % 351);
    const unsigned owners = round % 5 == 0 ? 1 : 1 + random() % (round % 3 == 0 ? 3 : 60);
    asio::io_context ioc;
    ByteBudget budget(capacity, largest, 1ms);
    Census out;
    for (int i = 0; i < bodies; ++i) {
      const std::uint64_t declared = 1 + random() % largest;
      std::string owner = "owner-" + std::to_string(random() % owners);
      asio::co_spawn(ioc, random_body(budget, declared, std::move(owner), random(), out),
                     asio::detached);
    }
    ioc.run_for(qor::testing::scaled(std::chrono::seconds(60)));
    const auto usage = budget.usage();
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << ": capacity " << capacity << ", largest " << largest
                 << ", " << bodies << " bodies of " << owners << " owners");
    ASSERT_EQ(out.whole + out.gave_up + out.refused + out.cut, bodies)
        << usage.waiting << " waiting, " << usage.held << " held";
    EXPECT_GT(out.whole, 0);
    EXPECT_LE(out.peak, capacity);
    // Every cut a body felt is counted. Once in a few runs the budget counts
    // one more: a cut that met the body's own end in the same turn (still
    // open: which of the two should count it).
    EXPECT_GE(usage.cut, static_cast<std::uint64_t>(out.cut));
    if (owners == 1) {
      EXPECT_EQ(out.cut, 0);
    }
    EXPECT_EQ(usage.held, 0u);
    EXPECT_EQ(usage.waiting, 0u);
    EXPECT_EQ(usage.readers, 0u);
    EXPECT_EQ(usage.owners, 0u);
    EXPECT_EQ(usage.active, 0u);
  }
}

}  // namespace
}  // namespace qor::async
