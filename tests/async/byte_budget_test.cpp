// The budget that bounds the memory of the upload bodies in flight: a body
// holds what it received and one read's worth more; a body behind others
// takes only what leaves those ahead of it room to finish, so bodies that
// fill the budget together still all finish; a stalled body steps back out
// of the way; bytes come back on every path (success, failure,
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
#include <thread>
#include <vector>

#include "async/deadline.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reader = ByteBudget::Reader;
using Refusal = ByteBudget::Refusal;

// A period no test waits out: readers never step back on their own.
constexpr auto kNever = std::chrono::hours(24);

// Runs the loop until nothing is ready to run.
void settle(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

Reader joined(ByteBudget& budget, std::uint64_t declared) {
  auto reader = budget.join(declared);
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
  ByteBudget budget(10000, kNever);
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

// The reader ahead can always receive the rest of what it declared: the
// one behind takes only what leaves that much free, waits for the rest, and
// is served once the one ahead is done. A body made whole stops counting
// what it declared beyond what it holds.
TEST(ByteBudget, AReaderBehindLeavesThoseAheadRoomToFinish) {
  asio::io_context ioc;
  ByteBudget budget(100000, kNever);
  Reader ahead = joined(budget, 60000);
  Reader behind = joined(budget, 60000);
  EXPECT_EQ(behind.try_reserve(60000), 40000u);
  behind.received(40000);
  // The one ahead still gets all it declared.
  EXPECT_EQ(ahead.try_reserve(60000), 60000u);
  ahead.received(60000);
  EXPECT_EQ(budget.usage().held, 100000u);

  Wait rest;
  asio::co_spawn(ioc, reserve(behind, 20000, rest), asio::detached);
  settle(ioc);
  EXPECT_FALSE(rest.got);
  EXPECT_EQ(budget.usage().waiting, 1u);
  ahead.leave();
  settle(ioc);
  ASSERT_TRUE(rest.got && *rest.got);
  EXPECT_EQ(**rest.got, 20000u);
  behind.received(20000);
  EXPECT_EQ(budget.usage().waiting, 0u);

  // Declared much, whole at little: what it did not need stops counting.
  behind.leave();
  Reader chunked = joined(budget, 99000);
  Reader next = joined(budget, 50000);
  EXPECT_EQ(chunked.try_reserve(1000), 1000u);
  chunked.received(1000);
  EXPECT_EQ(next.try_reserve(50000), 0u);  // the 99,000 ahead would not fit
  chunked.complete();
  EXPECT_EQ(next.try_reserve(50000), 50000u);
}

// What one round of readers did.
struct Outcome {
  int finished = 0;
  std::uint64_t peak = 0;
};

// A body of `declared` bytes read in pieces of random size, some reads
// filling less than they reserved, with yields between, then held for a
// while (written out) before it goes.
asio::awaitable<void> body(ByteBudget& budget, std::uint64_t declared, unsigned seed,
                           Outcome& out) {
  std::mt19937 random(seed);
  const auto executor = co_await asio::this_coro::executor;
  auto reader = budget.join(declared);
  if (!reader) co_return;
  while (reader->held() < declared) {
    const std::uint64_t piece = 1 + random() % 20000;
    auto got = co_await reader->reserve(piece);
    if (!got) co_return;
    const std::uint64_t filled = random() % 4 == 0 ? *got / 2 : *got;
    co_await asio::post(executor, asio::use_awaitable);
    reader->received(filled);
    out.peak = std::max(out.peak, budget.usage().held);
  }
  reader->complete();
  for (unsigned i = random() % 5; i > 0; --i) co_await asio::post(executor, asio::use_awaitable);
  ++out.finished;
}

// Many bodies at once, together declaring several times the budget, each
// read in pieces as its bytes come: they fill the budget together with
// partial bodies, and still every one finishes, the budget never passed.
// Nothing here waits on the clock: when no reader can go on, the loop runs
// dry and the count tells.
TEST(ByteBudget, PartialBodiesThatFillTheBudgetTogetherAllFinish) {
  constexpr std::uint64_t kCapacity = 100000;
  constexpr int kBodies = 40;
  for (unsigned round = 0; round < 30; ++round) {
    asio::io_context ioc;
    ByteBudget budget(kCapacity, kNever);
    Outcome out;
    std::mt19937 random(round);
    for (int i = 0; i < kBodies; ++i) {
      const std::uint64_t declared = 1 + random() % kCapacity;
      asio::co_spawn(ioc, body(budget, declared, random(), out), asio::detached);
    }
    // Runs while anything can run; the waiters' periodic wake-ups are never
    // due here.
    while (ioc.poll() > 0) {
      ioc.restart();
    }
    ASSERT_EQ(out.finished, kBodies) << "round " << round << ": " << budget.usage().waiting
                                     << " waiting, " << budget.usage().held << " held";
    EXPECT_LE(out.peak, kCapacity) << "round " << round;
    EXPECT_GT(out.peak, kCapacity / 2) << "round " << round;
    EXPECT_EQ(budget.usage().held, 0u) << "round " << round;
  }
}

// A body whose read waits for its client while another waits for room
// steps back behind it: the other is served without the stalled one giving
// up what it received. When the stalled one's bytes come, it goes on,
// behind the one that progressed.
TEST(ByteBudget, AStalledReaderStepsBackAndGoesOnWhenItsBytesCome) {
  asio::io_context ioc;
  ByteBudget budget(100000, 10ms);
  Reader stalled = joined(budget, 99000);
  ASSERT_EQ(stalled.try_reserve(10000), 10000u);  // a read that never returns
  Reader fresh = joined(budget, 50000);
  EXPECT_EQ(fresh.try_reserve(50000), 0u);  // the 99,000 ahead leave 1,000
  Wait wait;
  asio::co_spawn(ioc, reserve(fresh, 50000, wait), asio::detached);
  while (!wait.got) ioc.run_one();
  ASSERT_TRUE(*wait.got);
  EXPECT_EQ(**wait.got, 50000u);
  EXPECT_EQ(budget.usage().stepped, 1u);
  EXPECT_EQ(stalled.held(), 10000u);
  // Its bytes come: no longer stalled, and behind the one now first.
  stalled.received(10000);
  EXPECT_EQ(budget.usage().stepped, 0u);
  fresh.received(50000);
  EXPECT_EQ(stalled.try_reserve(80000), 40000u);
}

// A reader that fails (returns early, throws) gives its bytes back; one
// cancelled while it waits stops waiting, and one cancelled as its grant
// lands gives the grant back; one whose loop goes away while it waits
// stops waiting too.
TEST(ByteBudget, BytesComeBackOnFailureAndOnCancellation) {
  asio::io_context ioc;
  ByteBudget budget(100000, kNever);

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
  std::atomic<int> whole{0};
  std::atomic<int> gave_up{0};
  std::atomic<int> finished{0};
};

// A body read in pieces, each wait for room bounded by `patience` (a body
// that gives up goes, as an upload answered busy does).
asio::awaitable<void> racing_body(ByteBudget& budget, Tally& tally, std::uint64_t declared,
                                  std::chrono::microseconds patience, unsigned seed) {
  std::mt19937 random(seed);
  auto reader = budget.join(declared);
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
  }
  if (whole) {
    ++tally.whole;
  } else {
    ++tally.gave_up;
  }
  reader->leave();
  ++tally.finished;
}

// Many bodies on four threads, each on a strand of its own, some giving up
// at random deadlines that race their grants: the budget is never passed,
// and in the end all bytes are back and nobody waits. Repeated.
TEST(ByteBudget, ReadersNeverPassTheBudgetUnderRacingDeadlines) {
  constexpr std::uint64_t kCapacity = 1000;
  constexpr int kBodies = 200;
  for (int round = 0; round < 20; ++round) {
    asio::io_context ioc(4);
    ByteBudget budget(kCapacity, 1ms);
    Tally tally;
    std::mt19937 random(static_cast<unsigned>(round));
    for (int i = 0; i < kBodies; ++i) {
      const std::uint64_t declared = 1 + random() % kCapacity;
      const auto patience = std::chrono::microseconds(random() % 3000);
      asio::co_spawn(asio::make_strand(ioc),
                     racing_body(budget, tally, declared, patience, random()), asio::detached);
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

}  // namespace
}  // namespace qor::async
