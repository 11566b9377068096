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
  auto routed_a = a.of("A");
  ASSERT_TRUE(router.add(routed_a));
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

  {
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
  }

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

  // What an outbox holds never holds the outbox: once its router and its
  // subscriptions are gone it goes, with the frame it still queues, though
  // nobody closed it.
  ASSERT_EQ(a.outbox->frames(), 1U);
  std::weak_ptr<Outbox> left = a.outbox;
  a.outbox.reset();
  EXPECT_FALSE(left.expired());  // still routed
  router.remove(*routed_a);
  routed_a.reset();
  EXPECT_TRUE(left.expired());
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
  gone->stop();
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
  EXPECT_EQ(taken.items[2].stopped, sub->stop_flag());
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
        // Every other round in parts of a few frames.
        auto taken = outbox->take(round % 2 ? 200 : static_cast<std::size_t>(-1));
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

// The spare blocks of all pools of one queue memory stay within its bound
// however many frames come back at once: those past it are freed, spares
// reused stop counting, and a pool that goes takes its own out of the
// count, as do the frames it made that come back after it.
TEST(FanoutTest, ThePoolsSparesStayWithinTheirBoundTogether) {
  auto memory = std::make_shared<pipeline::WatchQueueMemory>();
  const std::string text(400, 'z');
  auto one = std::make_unique<FramePool>(memory);
  auto two = std::make_unique<FramePool>(memory);
  const std::size_t block = Frame::text(text).footprint();
  memory->frame_spare_bound = 100 * block;
  std::vector<Frame> out;
  for (int i = 0; i < 300; ++i) {
    out.push_back(one->text(text));
    out.push_back(two->text(text));
  }
  out.clear();
  EXPECT_EQ(memory->frame_spares, 100 * block);
  EXPECT_EQ(one->spare_blocks() + two->spare_blocks(), 100U);
  for (int i = 0; i < 150; ++i) out.push_back(one->text(text));
  EXPECT_EQ(memory->frame_spares, (one->spare_blocks() + two->spare_blocks()) * block);
  EXPECT_LT(memory->frame_spares, 100 * block);
  one.reset();
  two.reset();
  EXPECT_EQ(memory->frame_spares, 0U);
  out.clear();
  EXPECT_EQ(memory->frame_spares, 0U);
}

// One state of `size` bytes as an outbox holds it.
OutboxItem sized(std::size_t size, bool closes = false) {
  return OutboxItem{Frame(std::string(size, 's')), nullptr, closes};
}

// The queues of all sessions against one bound give way with the sessions
// whose clients fall behind, never with one that takes what it is sent:
// past three quarters of it, a session behind for Outbox::kBehind goes at
// its next state, while one behind for less goes on however much more than
// an equal part it holds; a state that would pass the whole bound lets go
// the sessions behind for longest, one after another, until it fits, and
// lets its own session go only when none is behind for longer (or it is
// larger than the bound). Each goes once, counted for memory; what it held
// leaves the count at once.
TEST(FanoutTest, TheQueueMemoryGivesWayWithTheSessionsBehindTheirClients) {
  using namespace std::chrono_literals;
  const std::size_t unit = queued_bytes(sized(1000));
  const OutboxLimits roomy{1 << 20, 1 << 30};
  auto memory = std::make_shared<pipeline::WatchQueueMemory>();
  memory->bound = 40 * unit;
  auto outbox = [&] { return std::make_shared<Outbox>(roomy, memory, [] {}); };
  const auto t0 = Outbox::Clock::now();
  auto push = [&](Outbox& to, int n, std::chrono::milliseconds at) {
    for (int i = 0; i < n; ++i) {
      if (to.push(sized(1000), t0 + at) == Outbox::Push::Gone) return false;
    }
    return !to.let_go();
  };
  auto slower = outbox(), slow = outbox(), reader = outbox();
  // Neither `slower` (from 0 ms) nor `slow` (from 5 ms) takes its states;
  // the reader gets a burst of 18 at 60 ms: the whole bound is held.
  ASSERT_TRUE(push(*slower, 10, 0ms));
  ASSERT_TRUE(push(*slow, 10, 5ms));
  ASSERT_TRUE(push(*slower, 1, 50ms));
  ASSERT_TRUE(push(*slow, 1, 50ms));
  ASSERT_TRUE(push(*reader, 18, 60ms));
  EXPECT_EQ(memory->held, 40 * unit);
  // The reader's next state fits once `slower`, behind for longest, went.
  ASSERT_TRUE(push(*reader, 1, 60ms));
  EXPECT_EQ(slower->take().let_go, Outbox::LetGo::Memory);
  EXPECT_FALSE(slow->let_go());
  EXPECT_EQ(memory->held, 30 * unit);
  // It takes its queue: what it took counts until written. Past three
  // quarters it goes on, holding 24 of 40 parts where an equal part is 13...
  Outbox::Taken taken = reader->take();
  ASSERT_EQ(taken.items.size(), 19U);
  ASSERT_TRUE(push(*reader, 5, 70ms));
  EXPECT_EQ(memory->held, 35 * unit);
  // ...while `slow`, behind for kBehind by now, goes at its next state.
  EXPECT_FALSE(push(*slow, 1, 5ms + Outbox::kBehind));
  EXPECT_EQ(slow->take().let_go, Outbox::LetGo::Memory);
  EXPECT_EQ(memory->held, 24 * unit);
  taken.release(taken.held());
  EXPECT_EQ(memory->held, 5 * unit);
  reader->take().release(5 * unit);
  EXPECT_EQ(memory->held, 0U);

  // A session behind for longest goes for its own state rather than one
  // behind for less; one that is behind for nobody longer goes too.
  auto stuck = outbox(), newer = outbox();
  ASSERT_TRUE(push(*stuck, 20, 100ms));
  ASSERT_TRUE(push(*stuck, 1, 200ms));  // seen behind from 100 ms
  ASSERT_TRUE(push(*newer, 10, 150ms));
  ASSERT_TRUE(push(*newer, 1, 200ms));  // seen behind from 150 ms
  ASSERT_TRUE(push(*reader, 8, 200ms));
  EXPECT_EQ(memory->held, 40 * unit);
  EXPECT_FALSE(push(*stuck, 1, 200ms));
  EXPECT_EQ(stuck->take().let_go, Outbox::LetGo::Memory);
  EXPECT_FALSE(newer->let_go() || reader->let_go());
  auto fresh = outbox();
  ASSERT_TRUE(push(*fresh, 21, 250ms));
  EXPECT_EQ(memory->held, 40 * unit);
  reader->take().release(8 * unit);
  EXPECT_EQ(memory->held, 32 * unit);
  ASSERT_TRUE(push(*reader, 8, 250ms));
  // `newer` is the one behind: it goes for the reader's next state, and
  // with it gone, a state for `fresh` beyond what is free lets `fresh` go.
  ASSERT_TRUE(push(*reader, 1, 250ms));
  EXPECT_TRUE(newer->let_go());
  ASSERT_TRUE(push(*fresh, 2, 250ms));
  EXPECT_FALSE(push(*fresh, 20, 250ms));
  EXPECT_FALSE(reader->let_go());
  // A state larger than the whole bound lets its session go at once.
  auto larger = outbox();
  EXPECT_FALSE(larger->push(sized(50 * 1000), t0) == Outbox::Push::Queued);
  EXPECT_EQ(larger->take().let_go, Outbox::LetGo::Memory);
  // Each went once, and for memory.
  EXPECT_EQ(memory->let_go_memory, 6U);
  EXPECT_EQ(memory->let_go_queue, 0U);
  EXPECT_EQ(memory->behind.size(), 0U);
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
  {
    // What the session took and has not written counts in its own bound:
    // four in hand and one queued fill it, and the next state lets it go,
    // for its queue.
    Outbox outbox(OutboxLimits{1 << 20, 5 * unit}, memory, [] {});
    for (int i = 0; i < 4; ++i) ASSERT_NE(outbox.push(sized(100)), Outbox::Push::Gone);
    Outbox::Taken taken = outbox.take();
    ASSERT_NE(outbox.push(sized(100)), Outbox::Push::Gone);
    EXPECT_EQ(outbox.push(sized(100)), Outbox::Push::Gone);
    EXPECT_EQ(outbox.take().let_go, Outbox::LetGo::Queue);
    EXPECT_EQ(memory->let_go_queue, 1U);
    EXPECT_EQ(memory->let_go_memory, 0U);
  }
  {
    // Taken in parts, in order, at least one frame each: what is not taken
    // yet goes at once when the session is let go, what was taken when it
    // is released.
    Outbox outbox(OutboxLimits{1 << 20, 1 << 20}, memory, [] {});
    for (int i = 0; i < 6; ++i) {
      ASSERT_NE(outbox.push(OutboxItem{Frame(std::string(100, 'a' + i)), nullptr, false}),
                Outbox::Push::Gone);
    }
    Outbox::Taken first = outbox.take(2 * unit);
    ASSERT_EQ(first.items.size(), 2U);
    EXPECT_EQ(first.items[1].frame.view(), std::string(100, 'b'));
    Outbox::Taken second = outbox.take(unit / 2);
    ASSERT_EQ(second.items.size(), 1U);
    EXPECT_EQ(second.items[0].frame.view(), std::string(100, 'c'));
    EXPECT_EQ(outbox.frames(), 3U);
    EXPECT_EQ(outbox.bytes(), 6 * unit);
    outbox.let_go_stalled();
    EXPECT_EQ(memory->held, 3 * unit);
    first.release(first.held());
    second.release(second.held());
    EXPECT_EQ(memory->held, 0U);
    EXPECT_EQ(outbox.take().let_go, Outbox::LetGo::Stalled);
  }
}

}  // namespace
}  // namespace qor::ingress::watch
