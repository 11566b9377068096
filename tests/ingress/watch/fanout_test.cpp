// The command watch's fan-out on its own: routes by command, one encoding
// per state, per-session bounds that let only the overflowing session go
// (and take it off every route at once), and a bell that is rung once per
// batch and never lost between threads.

#include "ingress/watch/fanout.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/stream/frames.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::watch {
namespace {

WatchState daemon_state(std::string command, std::uint64_t version,
                        std::string status = "RUNNING") {
  WatchState s;
  s.command_id = std::move(command);
  s.status = std::move(status);
  s.state_version = version;
  return s;
}

// An outbox whose bell counts its rings.
struct Counted {
  explicit Counted(OutboxLimits limits = outbox_limits(256))
      : outbox(std::make_shared<Outbox>(limits, [rings = rings] { ++*rings; })) {}
  std::shared_ptr<std::atomic<int>> rings = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<Subscriber> of(std::string command) {
    return std::make_shared<Subscriber>(outbox, std::move(command));
  }
};

TEST(FanoutTest, AStateReachesOnlyItsCommandEncodedOnceAndEachSessionIsWokenOncePerBatch) {
  Router router("env-1");
  Counted a, b, c;
  ASSERT_TRUE(router.add(a.of("A")));
  ASSERT_TRUE(router.add(b.of("A")));
  ASSERT_TRUE(router.add(c.of("B")));

  router.publish(daemon_state("A", 1));
  router.publish(daemon_state("A", 2));
  router.publish(daemon_state("Z", 1));  // nobody's
  // Nobody is woken while the batch is routed; then each waiting session
  // that got frames once.
  EXPECT_EQ(*a.rings + *b.rings + *c.rings, 0);
  router.ring();
  EXPECT_EQ(*a.rings, 1);
  EXPECT_EQ(*b.rings, 1);
  EXPECT_EQ(*c.rings, 0);

  auto ta = a.outbox->take();
  auto tb = b.outbox->take();
  ASSERT_EQ(ta.items.size(), 2U);
  ASSERT_EQ(tb.items.size(), 2U);
  EXPECT_TRUE(c.outbox->take().items.empty());
  // One encoding shared by both sessions: the whole server frame, with the
  // environment stamped in.
  EXPECT_EQ(ta.items[0].frame.data(), tb.items[0].frame.data());
  EXPECT_EQ(ta.items[1].frame.view(),
            net::stream::text_frame(
                encode_state(WatchState::with_environment(daemon_state("A", 2), "env-1"))));

  // A session that took frames is not woken again until it found its
  // outbox empty.
  router.publish(daemon_state("A", 3));
  router.ring();
  EXPECT_EQ(*a.rings, 1);
  EXPECT_EQ(a.outbox->take().items.size(), 1U);
  EXPECT_TRUE(a.outbox->take().items.empty());  // now it waits
  router.publish(daemon_state("A", 4));
  router.ring();
  EXPECT_EQ(*a.rings, 2);
}

// Whichever bound a push would cross, that session alone is let go: what it
// held is dropped, it learns of it at its next take, and it leaves the
// route in the same call, while the other subscriber of the command keeps
// every state.
TEST(FanoutTest, ASessionOverItsBoundIsLetGoAndLeavesEveryRouteAtOnce) {
  // What one state holds in an outbox: its frame and its place.
  const std::size_t frame =
      queued_bytes(OutboxItem{Frame(net::stream::text_frame(encode_state(
                                  WatchState::with_environment(daemon_state("A", 1), "e")))),
                              nullptr, false});
  struct Case {
    const char* bound;
    OutboxLimits limits;
    std::size_t fits;  // states the small outbox takes before the one that overflows
  };
  const Case cases[] = {
      {"frames", OutboxLimits{5, 1 << 20}, 5},
      {"bytes", OutboxLimits{1000, 3 * frame + frame / 2}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    Router router("e");
    Counted small(c.limits), reader;
    ASSERT_TRUE(router.add(small.of("A")));
    ASSERT_TRUE(router.add(small.of("B")));  // the same session, another command
    ASSERT_TRUE(router.add(reader.of("A")));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < c.fits; ++i) router.publish(daemon_state("A", ++v));
    EXPECT_EQ(small.outbox->frames(), c.fits);
    EXPECT_EQ(router.routed("A"), 2U);
    EXPECT_FALSE(small.outbox->let_go());

    router.publish(daemon_state("A", ++v));  // one too many
    EXPECT_TRUE(small.outbox->let_go());
    EXPECT_EQ(small.outbox->frames(), 0U);
    EXPECT_EQ(small.outbox->bytes(), 0U);
    EXPECT_EQ(router.routed("A"), 1U);  // gone before its session took anything
    EXPECT_EQ(router.routed("B"), 1U);
    router.publish(daemon_state("B", 1));  // its other route goes at its next state
    EXPECT_EQ(router.routed("B"), 0U);

    for (int i = 0; i < 20; ++i) router.publish(daemon_state("A", ++v));
    router.ring();
    auto taken = small.outbox->take();
    EXPECT_EQ(taken.let_go, Outbox::LetGo::Queue);
    EXPECT_TRUE(taken.items.empty());
    auto read = reader.outbox->take();
    EXPECT_EQ(read.let_go, Outbox::LetGo::No);
    EXPECT_EQ(read.items.size(), v);
  }
}

TEST(FanoutTest, AnEndedWatchSendsOneReconnectAfterTheStatesAndStoppedSubscriptionsGetNothing) {
  Router router("e");
  Counted one, stopped;
  auto sub = one.of("A");
  auto gone = stopped.of("A");
  ASSERT_TRUE(router.add(sub));
  ASSERT_TRUE(router.add(gone));
  gone->stopped = true;
  router.publish(daemon_state("A", 1));
  EXPECT_EQ(router.routed("A"), 1U);  // the stopped one is dropped on the way
  // A daemon "RECONNECT" closes like the hub's own.
  router.publish(daemon_state("A", 2, "RECONNECT"));
  router.close();
  EXPECT_FALSE(router.add(one.of("B")));
  EXPECT_EQ(*one.rings, 1);
  auto taken = one.outbox->take();
  ASSERT_EQ(taken.items.size(), 3U);
  EXPECT_FALSE(taken.items[0].closes);
  EXPECT_TRUE(taken.items[1].closes);
  EXPECT_TRUE(taken.items[2].closes);
  EXPECT_EQ(taken.items[2].from, sub);
  EXPECT_TRUE(stopped.outbox->take().items.empty());

  // A closed outbox (the session ended) takes nothing and holds nothing.
  Counted ended;
  ended.outbox->push(OutboxItem{Frame("x"), nullptr, false});
  ended.outbox->close();
  EXPECT_EQ(ended.outbox->frames(), 0U);
  EXPECT_EQ(ended.outbox->push(OutboxItem{Frame("y"), nullptr, false}), Outbox::Push::Gone);
}

// A producer thread pushes while the consumer, on another thread, only
// takes when its bell rings (as the session does): no frame is left behind
// unrung, none is lost or reordered. Repeated to meet the race.
TEST(FanoutTest, TheBellIsNeverLostBetweenThreads) {
  constexpr int kFrames = 20000;
  for (int round = 0; round < 20; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    int bells = 0;
    auto outbox = std::make_shared<Outbox>(outbox_limits(1024), [&] {
      std::lock_guard lock(mu);
      ++bells;
      cv.notify_one();
    });
    std::thread producer([&] {
      for (int i = 0; i < kFrames; ++i) {
        Frame frame(std::to_string(i));
        if (outbox->push(OutboxItem{frame, nullptr, false}) == Outbox::Push::Wake) outbox->ring();
      }
    });
    int next = 0;
    int seen_bells = 0;
    bool in_order = true;
    while (next < kFrames) {
      {
        std::unique_lock lock(mu);
        const bool rung = cv.wait_for(lock, qor::testing::scaled(std::chrono::seconds(10)),
                                      [&] { return bells > seen_bells; });
        ASSERT_TRUE(rung) << "round " << round << ": no bell with " << next << " taken";
        seen_bells = bells;
      }
      // Like the session: after a take that found frames, take again
      // without waiting; only an empty take makes the next push ring.
      for (;;) {
        auto taken = outbox->take();
        if (taken.items.empty()) break;
        for (auto& item : taken.items)
          in_order = in_order && item.frame.view() == std::to_string(next++);
      }
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, kFrames);
    EXPECT_FALSE(outbox->let_go());
  }
}

// A router's frames come from recycled blocks: a block goes back to the
// pool only when its last holder lets it go, the next frame of its size
// reuses it, one of another size does not, and a frame holds of the queue
// memory what a frame of the same bytes made elsewhere holds.
TEST(FanoutTest, AFramesBlockIsReusedOnlyOnceItsLastHolderLetItGo) {
  FramePool pool;
  Frame first = pool.text(R"({"op":"state","n":1})");
  const char* block = first.data();
  Frame held = first;
  first = Frame();
  EXPECT_EQ(pool.spare_blocks(), 0U);  // still held
  Frame other = pool.text(R"({"op":"state","n":2})");
  EXPECT_NE(other.data(), block);
  EXPECT_EQ(held.view(), net::stream::text_frame(R"({"op":"state","n":1})"));
  held = Frame();
  EXPECT_EQ(pool.spare_blocks(), 1U);
  Frame reused = pool.text(R"({"op":"state","n":3})");
  EXPECT_EQ(reused.data(), block);
  EXPECT_EQ(reused.view(), net::stream::text_frame(R"({"op":"state","n":3})"));
  EXPECT_EQ(reused.footprint(), Frame(reused.view()).footprint());
  EXPECT_GE(reused.footprint(), reused.size());
  // A frame of another size class takes a block of its own size.
  other = Frame();
  Frame longer = pool.text(std::string(300, 'x'));
  EXPECT_NE(longer.data(), block);
  EXPECT_EQ(longer.view(), net::stream::text_frame(std::string(300, 'x')));
  // One longer than the largest class is a block of its own, never kept.
  Frame huge = pool.text(std::string(4000, 'y'));
  EXPECT_EQ(huge.view(), net::stream::text_frame(std::string(4000, 'y')));
  const std::size_t spares = pool.spare_blocks();
  huge = Frame();
  EXPECT_EQ(pool.spare_blocks(), spares);
}

// Holders on other threads let frames go while the owner makes new ones
// from what came back, and the pool itself goes while some are still held:
// a holder always reads the bytes of its own frame (a block reused while
// held would show another's), and every block is freed once (the
// sanitizer builds see a leak or a double free). Repeated to meet the race.
TEST(FanoutTest, FramesGivenBackFromOtherThreadsWhileThePoolGoesStayWhole) {
  constexpr int kHolders = 4;
  constexpr int kFrames = 4000;
  for (int round = 0; round < 20; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::pair<Frame, std::string>>> handed(kHolders);
    bool done = false;
    std::atomic<int> wrong{0};
    std::vector<std::thread> holders;
    for (int h = 0; h < kHolders; ++h) {
      holders.emplace_back([&, h] {
        for (;;) {
          std::vector<std::pair<Frame, std::string>> batch;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return done || !handed[h].empty(); });
            if (handed[h].empty()) return;
            batch.swap(handed[h]);
          }
          for (auto& [frame, expected] : batch) {
            if (frame.view() != net::stream::text_frame(expected)) ++wrong;
          }
        }
      });
    }
    {
      auto pool = std::make_unique<FramePool>();
      for (int i = 0; i < kFrames; ++i) {
        // Two sizes, so that blocks of two classes go round.
        const std::string text =
            fmt::format(R"({{"n":{},"pad":"{}"}})", i, std::string(i % 2 ? 10 : 100, 'p'));
        Frame frame = pool->text(text);
        std::lock_guard lock(mu);
        for (int h = 0; h < kHolders; h += 1 + i % 2) handed[h].emplace_back(frame, text);
        cv.notify_all();
        if (i == kFrames / 2 + round * 50) pool.reset();  // the owner goes mid-way
        if (!pool) pool = std::make_unique<FramePool>();
      }
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    for (auto& t : holders) t.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
  }
}

// However many frames were out at once, the pool keeps at most its bound
// of spare blocks once they come back.
TEST(FanoutTest, APoolKeepsABoundedNumberOfSpareBlocks) {
  FramePool pool;
  std::vector<Frame> out;
  for (int i = 0; i < 20000; ++i) out.push_back(pool.text(std::string(400, 'z')));
  const std::size_t block = out[0].footprint();
  out.clear();
  EXPECT_GT(pool.spare_blocks(), 0U);
  EXPECT_LE(pool.spare_blocks() * block, FramePool::kSpareBytes);
}

// One state of `size` bytes as an outbox holds it.
OutboxItem sized(std::size_t size, bool closes = false) {
  return OutboxItem{Frame(std::string(size, 's')), nullptr, closes};
}

// The queues of all sessions against one bound: past three quarters of
// it, a session that holds more than an equal part (the bound over the
// sessions open) is let go at its next state, while one that holds less
// goes on; a state that would pass the whole bound lets its session go
// whatever it holds. What a session let go held leaves the count at once.
TEST(FanoutTest, TheQueueMemoryLetsGoFirstTheSessionsThatHoldTheMost) {
  const std::size_t unit = queued_bytes(sized(1000));
  const OutboxLimits roomy{1 << 20, 1 << 30};
  {
    auto memory = std::make_shared<pipeline::WatchQueueMemory>();
    memory->bound = 40 * unit;
    auto outbox = [&] { return std::make_shared<Outbox>(roomy, memory, [] {}); };
    auto a = outbox(), b = outbox(), c = outbox(), d = outbox();
    ASSERT_EQ(memory->connections, 4U);  // an equal part: 10 units
    // Up to three quarters (30 units) nobody is let go, whatever it holds:
    // `a` holds more than its part.
    for (int i = 0; i < 20; ++i) ASSERT_NE(a->push(sized(1000)), Outbox::Push::Gone) << i;
    for (int i = 0; i < 10; ++i) ASSERT_NE(b->push(sized(1000)), Outbox::Push::Gone) << i;
    EXPECT_EQ(memory->held, 30 * unit);
    // Past it, `d` (nothing held) and `c` (less than its part) go on...
    ASSERT_NE(d->push(sized(1000)), Outbox::Push::Gone);
    for (int i = 0; i < 5; ++i) ASSERT_NE(c->push(sized(1000)), Outbox::Push::Gone) << i;
    EXPECT_EQ(memory->held, 36 * unit);
    EXPECT_FALSE(a->let_go() || b->let_go() || c->let_go() || d->let_go());
    // ...while `a`, over its part, is let go at its next state (the whole
    // bound is not reached), and what it held leaves the count.
    EXPECT_NE(a->push(sized(1000)), Outbox::Push::Queued);
    EXPECT_TRUE(a->let_go());
    EXPECT_EQ(a->take().let_go, Outbox::LetGo::Memory);
    EXPECT_EQ(memory->held, 16 * unit);
    EXPECT_EQ(a->bytes(), 0U);
    EXPECT_FALSE(b->let_go() || c->let_go() || d->let_go());
  }
  {
    // One session alone: its part is the whole bound, which it may fill;
    // the state that would pass it lets it go, as does one larger than the
    // bound for a session that holds nothing.
    auto memory = std::make_shared<pipeline::WatchQueueMemory>();
    memory->bound = 40 * unit;
    auto alone = std::make_shared<Outbox>(roomy, memory, [] {});
    for (int i = 0; i < 40; ++i) ASSERT_NE(alone->push(sized(1000)), Outbox::Push::Gone) << i;
    EXPECT_NE(alone->push(sized(1000)), Outbox::Push::Queued);
    EXPECT_EQ(alone->take().let_go, Outbox::LetGo::Memory);
    EXPECT_EQ(memory->held, 0U);
    auto fresh = std::make_shared<Outbox>(roomy, memory, [] {});
    EXPECT_NE(fresh->push(sized(41 * 1000)), Outbox::Push::Queued);
    EXPECT_EQ(fresh->take().let_go, Outbox::LetGo::Memory);
    EXPECT_EQ(memory->held, 0U);
  }
}

// A batch's bytes count until the session releases them: as it writes its
// pieces, or all at once when the batch goes; a closing state is taken
// whatever the bounds; an outbox that ends gives back what it holds and
// leaves the count of sessions.
TEST(FanoutTest, QueuedBytesCountUntilWrittenOrDropped) {
  const std::size_t unit = queued_bytes(sized(100));
  auto memory = std::make_shared<pipeline::WatchQueueMemory>();
  memory->bound = 10 * unit;
  {
    Outbox outbox(OutboxLimits{1 << 20, 5 * unit}, memory, [] {});
    for (int i = 0; i < 4; ++i) ASSERT_NE(outbox.push(sized(100)), Outbox::Push::Gone);
    {
      Outbox::Taken taken = outbox.take();
      ASSERT_EQ(taken.items.size(), 4U);
      EXPECT_EQ(taken.held(), 4 * unit);
      EXPECT_EQ(memory->held, 4 * unit);
      // Taken but not written: the session's own bound still counts it.
      ASSERT_NE(outbox.push(sized(100)), Outbox::Push::Gone);
      EXPECT_EQ(outbox.bytes(), 5 * unit);
      taken.release(2 * unit);
      EXPECT_EQ(memory->held, 3 * unit);
      EXPECT_EQ(outbox.bytes(), 3 * unit);
    }
    // The rest of the batch went with it.
    EXPECT_EQ(memory->held, unit);
    EXPECT_EQ(outbox.bytes(), unit);
    // A closing state goes in past every bound.
    for (int i = 0; i < 4; ++i) ASSERT_NE(outbox.push(sized(100)), Outbox::Push::Gone);
    EXPECT_NE(outbox.push(sized(100, true)), Outbox::Push::Gone);
    EXPECT_FALSE(outbox.let_go());
    EXPECT_EQ(memory->held, 6 * unit);
  }
  EXPECT_EQ(memory->held, 0U);
  EXPECT_EQ(memory->connections, 0U);
}

}  // namespace
}  // namespace qor::ingress::watch
