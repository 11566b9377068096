// The idle-connection pool both client pools keep their connections in:
// group and pool limits, the idle timeout, newest-first taking from the
// caller's shard first, closing groups and reaping.

#include "net/http1/connection_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qor::net::http1 {
namespace {

using namespace std::chrono_literals;

struct Conn {
  int id;
  bool closed = false;
};
using Handle = std::shared_ptr<Conn>;
using Pool = IdlePool<std::string, std::hash<std::string>, Handle>;

Handle conn(int id) { return std::make_shared<Conn>(Conn{id}); }
bool usable(const Handle& c) { return !c->closed; }

TEST(IdlePool, KeepsWithinGroupAndPoolLimits) {
  Pool pool({.per_key = 2, .total = 3, .idle_timeout = 60s}, 1);
  auto a = pool.group("a");
  auto b = pool.group("b");
  EXPECT_EQ(pool.group("a"), a);
  int queued = 0;
  auto count = [&](const Handle&) { ++queued; };
  std::vector<Handle> given = {conn(1), conn(2), conn(3), conn(4), conn(5)};
  EXPECT_TRUE(pool.put(*a, 0, given[0], count));
  EXPECT_TRUE(pool.put(*a, 0, given[1], count));
  // Past the group's limit: refused, the handle stays with the caller.
  EXPECT_FALSE(pool.put(*a, 0, given[2], count));
  EXPECT_NE(given[2], nullptr);
  EXPECT_TRUE(pool.put(*b, 0, given[3], count));
  // Past the pool's limit.
  EXPECT_FALSE(pool.put(*b, 0, given[4], count));
  EXPECT_EQ(queued, 3);
  EXPECT_EQ(pool.idle(), 3u);

  std::vector<Handle> dropped;
  auto drop = [&](Handle h) { dropped.push_back(std::move(h)); };
  // Newest first.
  auto taken = pool.take(*a, 0, usable, drop);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->id, 2);
  EXPECT_EQ(pool.idle(), 2u);
  // An unusable one is dropped on the way.
  std::vector<Handle> more = {conn(6)};
  more[0]->closed = true;
  EXPECT_TRUE(pool.put(*a, 0, more[0], count));
  taken = pool.take(*a, 0, usable, drop);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->id, 1);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]->id, 6);
  EXPECT_EQ(pool.take(*a, 0, usable, drop), nullptr);
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(IdlePool, TakesFromTheCallersShardFirstThenFromOthers) {
  Pool pool({.per_key = 8, .total = 8, .idle_timeout = 60s}, 3);
  auto g = pool.group("g");
  auto none = [](const Handle&) {};
  std::vector<Handle> given = {conn(1), conn(2), conn(3)};
  ASSERT_TRUE(pool.put(*g, 0, given[0], none));
  ASSERT_TRUE(pool.put(*g, 2, given[1], none));
  ASSERT_TRUE(pool.put(*g, 2, given[2], none));
  auto drop = [](Handle) { ADD_FAILURE() << "nothing is stale"; };
  EXPECT_EQ(pool.take(*g, 0, usable, drop)->id, 1);
  // Shard 1 has none: the next shard's newest.
  EXPECT_EQ(pool.take(*g, 1, usable, drop)->id, 3);
  EXPECT_EQ(pool.take(*g, 1, usable, drop)->id, 2);
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(IdlePool, IdleTimeoutClosingAndReaping) {
  Pool pool({.per_key = 8, .total = 8, .idle_timeout = 50ms}, 1);
  auto old = pool.group("old");
  auto none = [](const Handle&) {};
  std::vector<Handle> given = {conn(1), conn(2), conn(3)};
  ASSERT_TRUE(pool.put(*old, 0, given[0], none));
  std::this_thread::sleep_for(120ms);
  std::vector<Handle> dropped;
  EXPECT_EQ(pool.take(*old, 0, usable, [&](Handle h) { dropped.push_back(std::move(h)); }),
            nullptr);
  EXPECT_EQ(dropped.size(), 1u);

  // Reaping takes the expired ones and forgets groups nobody uses.
  ASSERT_TRUE(pool.put(*old, 0, given[1], none));
  auto fresh = pool.group("fresh");
  std::this_thread::sleep_for(120ms);
  ASSERT_TRUE(pool.put(*fresh, 0, given[2], none));
  std::vector<Handle> closing;
  EXPECT_EQ(pool.reap(
                usable, [](Pool::Group&) { return true; }, closing),
            1u);
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0]->id, 2);
  EXPECT_FALSE(old->open.load());
  EXPECT_TRUE(fresh->open.load());
  EXPECT_EQ(pool.group_count(), 1u);
  EXPECT_EQ(pool.find("old"), nullptr);
  EXPECT_EQ(pool.group_count(), 1u);  // looking makes no group
  EXPECT_EQ(pool.find("fresh"), fresh);
  EXPECT_NE(pool.group("old"), old);
  EXPECT_EQ(pool.group_count(), 2u);

  // A closed group takes nothing back.
  closing.clear();
  EXPECT_EQ(pool.close([&](const Pool::Group& g) { return &g == fresh.get(); }, closing), 1u);
  EXPECT_EQ(closing.size(), 1u);
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(pool.group_count(), 1u);
  std::vector<Handle> late = {conn(4)};
  EXPECT_FALSE(pool.put(*fresh, 0, late[0], none));
}

}  // namespace
}  // namespace qor::net::http1
