/*
 * Pins a size-bounded map that evicts by age of insertion. Neither a lookup nor a new value for an
 * existing key renews an entry's age, so this is first in, first out and not least recently used.
 * Shared and weak pointers reveal whether dropped values are really released.
 */
#include "agent/core/cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qor::agent::cache {
namespace {

using Cache = BoundedCache<std::string, int>;

TEST(BoundedCache, EvictsTheOldestInsertion) {
  Cache c(2);
  c.insert("a", 1);
  c.insert("b", 2);
  c.insert("c", 3);
  EXPECT_EQ(c.get("a"), nullptr);
  EXPECT_EQ(*c.get("b"), 2);
  EXPECT_EQ(*c.get("c"), 3);
}

TEST(BoundedCache, ReplacingAValueKeepsItsAge) {
  Cache c(2);
  c.insert("b", 2);
  c.insert("c", 3);
  // "b" gets a new value but stays the oldest, so inserting "d" evicts it and not "c".
  c.insert("b", 20);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(*c.get("b"), 20);
  c.insert("d", 4);
  EXPECT_EQ(c.get("b"), nullptr);
  EXPECT_EQ(*c.get("c"), 3);
  EXPECT_EQ(*c.get("d"), 4);
}

TEST(BoundedCache, LookupsGiveNoProtection) {
  Cache c(2);
  c.insert("a", 1);
  c.insert("b", 2);
  for (int i = 0; i < 100; ++i) ASSERT_NE(c.get("a"), nullptr);
  c.insert("c", 3);
  EXPECT_EQ(c.get("a"), nullptr);
}

TEST(BoundedCache, ZeroCapacityKeepsNothingAndReleasesTheValue) {
  BoundedCache<int, std::shared_ptr<int>> c(0);
  auto value = std::make_shared<int>(1);
  c.insert(1, value);
  EXPECT_EQ(c.get(1), nullptr);
  // The cache must not hold on to a copy it refused to store.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(BoundedCache, NeverExceedsItsCapacityAndReleasesEvictedValues) {
  BoundedCache<int, std::shared_ptr<int>> c(3);
  std::vector<std::weak_ptr<int>> weak;
  for (int i = 0; i < 50; ++i) {
    auto v = std::make_shared<int>(i);
    weak.push_back(v);
    c.insert(i % 7, std::move(v));
    ASSERT_LE(c.size(), 3u);
  }
  std::size_t alive = 0;
  // Replaced and evicted values must both be gone: of 50 created, as many live as the cache has
  // entries.
  for (const auto& w : weak) alive += w.expired() ? 0 : 1;
  EXPECT_EQ(alive, c.size());
}

}  // namespace
}  // namespace qor::agent::cache
