/*
 * Drives a route store with single puts, removes and whole-table replaces, then checks lookups,
 * held snapshots and the change events that reach a subscriber. The event tests subscribe first,
 * change the store, then drain the subscription with a shared helper, so each count covers just
 * the step before it. A received item is a variant: index 0 is a change, 1 a lag report, 2 the
 * close. One test swaps tables under four reader threads to show that lookups and snapshots see
 * complete tables.
 */
#include "ingress/routing/route_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/timeout/factor.hpp"
#include "tests/ingress/routing/routes.hpp"

namespace qor::ingress::routing {
namespace {

using fixtures::running_route;

// Everything pending on a subscription, keyed by instance id; fails the test
// on a lag report or Closed.
std::map<std::string, RouteChange> pending(RouteChanges& changes, std::size_t* count = nullptr) {
  std::map<std::string, RouteChange> out;
  // Counted apart from the map, which folds repeated changes of one key into the last one; a
  // duplicate event would otherwise go unnoticed.
  std::size_t n = 0;
  while (auto got = changes.try_recv()) {
    EXPECT_EQ(got->index(), 0u) << "unexpected lag report or close";
    // EXPECT_EQ does not stop the function, and std::get<0> would throw on a lag report or close.
    if (got->index() != 0) break;
    auto change = std::get<0>(std::move(*got));
    // Copied before the move below, which may empty change.key.
    std::string key = change.key;
    out.insert_or_assign(std::move(key), std::move(change));
    ++n;
  }
  if (count) *count = n;
  return out;
}

// Routes go in by order, so a later one with the same id replaces an earlier one.
RouteCache table_of(const std::vector<RouteInfo>& routes) {
  RouteCache t;
  for (const auto& r : routes) t.put(r);
  return t;
}

// Zero for the revision and the time stands for "nothing applied yet"; readiness comes with the
// first replace.
TEST(RouteStore, NewStoreIsEmptyAndNotReady) {
  RouteStore store;
  EXPECT_FALSE(store.ready());
  EXPECT_FALSE(store.get("anything"));
  EXPECT_EQ(store.route_count(), 0u);
  EXPECT_EQ(store.revision(), 0u);
  EXPECT_EQ(store.last_applied_ms(), 0u);
  EXPECT_EQ(store.point_get_total(), 0u);
}

TEST(RouteStore, PutAndRemoveSendOneEventPerEffectiveChange) {
  RouteStore store;
  auto changes = store.subscribe();
  auto a = running_route("env.a", "10.0.0.1");

  store.put(a);
  std::size_t n = 0;
  auto events = pending(changes, &n);
  // Asserted before the lookups because operator[] inserts a default change for a missing key
  // instead of failing.
  ASSERT_EQ(n, 1u);
  EXPECT_FALSE(events["env.a"].previous);
  EXPECT_EQ(events["env.a"].current, a);

  store.put(a);  // equal: nothing
  pending(changes, &n);
  EXPECT_EQ(n, 0u);

  auto a2 = running_route("env.a", "10.0.0.2");
  store.put(a2);
  events = pending(changes, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(events["env.a"].previous, a);
  EXPECT_EQ(events["env.a"].current, store.get("env.a"));

  store.remove("not-stored");
  pending(changes, &n);
  EXPECT_EQ(n, 0u);

  store.remove("env.a");
  events = pending(changes, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(events["env.a"].previous, a2);
  EXPECT_FALSE(events["env.a"].current);
  // "env-a" is the alias of "env.a", so this shows that the removal took the alias along with the
  // id.
  EXPECT_FALSE(store.get("env-a"));
}

TEST(RouteStore, OneEnvironmentsChangesNeverTouchAnotherThroughItsAlias) {
  RouteStore store;
  auto dotted = running_route("a.b", "10.0.0.1");
  store.put(dotted);
  // Subscribed after the first put, so the event for "a.b" is not in the counts below.
  auto changes = store.subscribe();
  // "a-b" is the alias of "a.b" but a different environment.
  auto dashed = running_route("a-b", "10.0.0.2");
  store.put(dashed);
  std::size_t n = 0;
  auto events = pending(changes, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_FALSE(events["a-b"].previous) << "a new environment has no previous route";
  EXPECT_EQ(store.get("a.b"), dotted);

  store.remove("a-b");
  store.remove("a-b");  // now only an alias of "a.b": nothing to remove
  events = pending(changes, &n);
  // Two removes but one event: the second finds no instance with that exact id and must not fall
  // through the alias to "a.b".
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(events["a-b"].previous, dashed);
  EXPECT_EQ(store.get("a.b"), dotted);
  EXPECT_EQ(store.get("a-b"), dotted);  // the alias finds its owner again
}

TEST(RouteStore, ReplaceBroadcastsExactlyTheDifferences) {
  RouteStore store;
  auto changes = store.subscribe();
  auto a = running_route("a", "10.0.0.1");
  auto b = running_route("b", "10.0.0.2");
  auto c = running_route("c", "10.0.0.3");

  store.replace(table_of({a, b}));
  EXPECT_TRUE(store.ready());
  std::size_t n = 0;
  auto events = pending(changes, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(events["a"].previous);
  EXPECT_EQ(events["a"].current, a);
  EXPECT_EQ(events["b"].current, b);

  auto b2 = running_route("b", "10.0.0.9");
  // From {a, b} to {b2, c}: a is removed, b changes address and c is new, which makes three
  // events.
  store.replace(table_of({b2, c}));
  events = pending(changes, &n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(events["a"].previous, a);
  EXPECT_FALSE(events["a"].current);
  EXPECT_EQ(events["b"].previous, b);
  EXPECT_EQ(events["b"].current, b2);
  EXPECT_FALSE(events["c"].previous);
  EXPECT_EQ(events["c"].current, c);

  store.replace(table_of({b2, c}));  // same content: no event
  pending(changes, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(store.route_count(), 2u);
}

TEST(RouteStore, IdenticalReplaceOnAStoreNotReadyMakesItReadySilently) {
  RouteStore store;
  auto changes = store.subscribe();
  // Empty replaced by empty has no differences to send, yet the store must still become ready,
  // since an empty table is a valid first state.
  store.replace(RouteCache());
  EXPECT_TRUE(store.ready());
  std::size_t n = 0;
  pending(changes, &n);
  EXPECT_EQ(n, 0u);
}

TEST(RouteStore, SubscribersOnlySeeLaterChangesAndLagIsReported) {
  RouteStore store;
  store.put(running_route("early", "10.0.0.1"));
  auto changes = store.subscribe();
  EXPECT_FALSE(changes.try_recv()) << "a subscriber never sees a change from before it";

  // 1500 changes while the subscriber reads nothing.
  for (int i = 0; i < 1500; ++i) store.put(running_route("e" + std::to_string(i), "10.0.0.1"));
  auto first = changes.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->index(), 1u);
  // The subscription keeps the newest 1024 events, so 1500 - 1024 = 476 are lost, e0 to e475. The
  // lag report comes ahead of the first kept event, e476.
  EXPECT_EQ(std::get<1>(*first).missed, 476u);
  for (int i = 476; i < 1500; ++i) {
    auto got = changes.try_recv();
    ASSERT_TRUE(got && got->index() == 0) << i;
    EXPECT_EQ(std::get<0>(*got).key, "e" + std::to_string(i));
  }
  EXPECT_FALSE(changes.try_recv());
}

TEST(RouteStore, MarkAppliedCapsTheRevisionAndStampsTheTime) {
  RouteStore store;
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  store.mark_applied(UINT64_MAX);
  // The cap is 2^63 - 1, the largest value a signed 64-bit integer holds.
  EXPECT_EQ(store.revision(), (std::uint64_t{1} << 63) - 1);
  EXPECT_GE(store.last_applied_ms(), static_cast<std::uint64_t>(before));
  // A lower revision than the current one is accepted; mark_applied does not force revisions to
  // grow.
  store.mark_applied(42);
  EXPECT_EQ(store.revision(), 42u);
}

TEST(RouteStore, SnapshotTakenBeforeReplaceKeepsTheOldTable) {
  RouteStore store;
  store.replace(table_of({running_route("old", "10.0.0.1")}));
  // The handle shares the table current at this moment. Replace must install another table rather
  // than edit this one, or the held handle would change too.
  RouteCache held = store.snapshot();
  store.replace(table_of({running_route("new", "10.0.0.2")}));
  EXPECT_TRUE(held.get("old"));
  EXPECT_FALSE(held.get("new"));
  EXPECT_FALSE(store.get("old"));
  EXPECT_TRUE(store.get("new"));
  EXPECT_EQ(store.snapshot().len(), 1u);
}

TEST(RouteStore, ReadersOnManyThreadsAcrossWholeTableSwaps) {
  // Whole tables are swapped under readers on other threads: every lookup
  // finds the key in one complete table or the other, and a held snapshot
  // stays readable after it was replaced.
  RouteStore store;
  constexpr int kKeys = 32;
  auto table = [](const std::string& ip) {
    RouteCache t;
    for (int i = 0; i < kKeys; ++i) t.put(running_route("k" + std::to_string(i), ip));
    return t;
  };
  store.replace(table("10.0.0.1"));
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int i = r;
      while (!stop.load(std::memory_order_relaxed)) {
        // 5 and 32 have no common factor, so each reader passes through all 32 keys before
        // repeating: from 0 it goes 5, 10, 15, 20, 25, 30, 3.
        i = (i + 5) % kKeys;
        auto route = store.find("k" + std::to_string(i));
        // A missing key counts as bad because both tables hold all the keys; either address is
        // fine, since a swap may land at any time.
        if (!route || (route->runtime_ip != "10.0.0.1" && route->runtime_ip != "10.0.0.2")) ++bad;
        RouteCache held = store.snapshot();
        if (held.len() != kKeys) ++bad;
        ++reads;
      }
    });
  }
  const auto give_up =
      std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(20));
  // At least 500 swaps, then on until the readers have done 5000 reads or the time limit passes,
  // so slow thread starts do not leave the swaps unobserved.
  for (int round = 0;
       round < 500 || (reads.load() < 5000 && std::chrono::steady_clock::now() < give_up);
       ++round) {
    store.replace(table(round % 2 ? "10.0.0.2" : "10.0.0.1"));
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without a single read, the zero in bad would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

TEST(RouteStore, SubscriberSeesClosedOnceTheStoreIsGone) {
  // Held by pointer so the store can be destroyed while its subscription lives on.
  auto store = std::make_unique<RouteStore>();
  auto changes = store->subscribe();
  store->put(running_route("a", "10.0.0.1"));
  store.reset();
  auto got = changes.try_recv();
  ASSERT_TRUE(got && got->index() == 0);  // buffered events first
  got = changes.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index(), 2u);
}

}  // namespace
}  // namespace qor::ingress::routing
