#include "base/ttl_cache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "tests/base/manual_clock.hpp"

namespace qor::base {
namespace {

using namespace std::chrono_literals;
using base::testing::ManualClock;

struct CacheTest : ::testing::Test {
  ManualClock time;
  TtlCache<std::string, int> make(std::size_t capacity) {
    return TtlCache<std::string, int>(capacity, time.clock());
  }
};

TEST_F(CacheTest, EntryHitsUntilJustBeforeExpiryAndMissesExactlyAtIt) {
  auto cache = make(4);
  cache.insert("a", 1, 10s);
  time.advance(10s - 1ns);
  EXPECT_EQ(cache.get("a"), 1);
  time.advance(1ns);
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u) << "a miss on an expired key removes it";
}

// The shared-lock read gives a value only where a get would give the same
// and change nothing; everywhere else the caller falls back to a get.
TEST_F(CacheTest, ReadWithoutWritingServesOnlyTheLatestUnexpiredEntry) {
  auto cache = make(4);
  EXPECT_EQ(cache.get_if_latest("a"), std::nullopt) << "empty";
  cache.insert("a", 1, 10s);
  cache.insert("b", 2, 10s);
  EXPECT_EQ(cache.get_if_latest("b"), 2) << "inserted last";
  EXPECT_EQ(cache.get_if_latest("a"), std::nullopt) << "not the one used last";
  EXPECT_EQ(cache.get_if_latest("c"), std::nullopt) << "absent";
  EXPECT_EQ(cache.get("a"), 1);
  EXPECT_EQ(cache.get_if_latest("a"), 1) << "a get made it the latest";
  time.advance(10s);
  EXPECT_EQ(cache.get_if_latest("a"), std::nullopt) << "expired";
  EXPECT_EQ(cache.size(), 2u) << "and left for the get to remove";
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(CacheTest, ReadsDoNotExtendExpiry) {
  auto cache = make(4);
  cache.insert("a", 1, 3s);
  for (int i = 0; i < 2; ++i) {
    time.advance(1s);
    EXPECT_EQ(cache.get("a"), 1);
  }
  time.advance(1s);
  EXPECT_EQ(cache.get("a"), std::nullopt);
}

TEST_F(CacheTest, MissOnAbsentKeyChangesNothing) {
  auto cache = make(2);
  cache.insert("a", 1, 1s);
  time.advance(5s);  // "a" expired but unread: it stays and counts
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(CacheTest, FullCacheEvictsLeastRecentlyUsedEvenOverAnExpiredEntry) {
  auto cache = make(3);
  cache.insert("old", 1, 1h);
  time.advance(1s);
  cache.insert("short", 2, 2s);
  time.advance(1s);
  cache.insert("mid", 3, 1h);
  time.advance(1s);
  EXPECT_EQ(cache.get("short"), std::nullopt) << "expired read: removed";
  cache.insert("short", 2, 1s);  // back, used now, expires soon
  time.advance(5s);              // "short" expired but was used after "old" and "mid"
  cache.insert("new", 4, 1h);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("old"), std::nullopt) << "least recently used goes first";
  EXPECT_EQ(cache.get("mid"), 3);
  EXPECT_EQ(cache.get("new"), 4);
}

TEST_F(CacheTest, HitMovesLastUseSoTheEntryIsKept) {
  auto cache = make(2);
  cache.insert("a", 1, 1h);
  time.advance(1s);
  cache.insert("b", 2, 1h);
  time.advance(1s);
  EXPECT_EQ(cache.get("a"), 1);  // "a" is now the most recently used
  time.advance(1s);
  cache.insert("c", 3, 1h);
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.get("a"), 1);
  EXPECT_EQ(cache.get("c"), 3);
}

TEST_F(CacheTest, ReinsertIntoFullCacheEvictsNothingAndResetsTimes) {
  auto cache = make(2);
  cache.insert("a", 1, 10s);
  time.advance(1s);
  cache.insert("b", 2, 10s);
  time.advance(8s);
  cache.insert("a", 10, 10s);  // "a" replaced: new value, new expiry, used now
  EXPECT_EQ(cache.size(), 2u);
  time.advance(5s);  // "b" expired, the old "a" would have too
  EXPECT_EQ(cache.get("a"), 10);
  cache.insert("c", 3, 10s);  // evicts "b": its last use is the oldest
  EXPECT_EQ(cache.get("a"), 10);
  EXPECT_EQ(cache.get("c"), 3);
  EXPECT_EQ(cache.size(), 2u);
}

// Uses at one clock reading still have an order: the earliest is evicted.
TEST_F(CacheTest, UsesAtTheSameInstantEvictInTheOrderTheyHappened) {
  auto cache = make(3);
  cache.insert("a", 1, 1h);
  cache.insert("b", 2, 1h);
  cache.insert("c", 3, 1h);
  EXPECT_EQ(cache.get("a"), 1);
  cache.insert("b", 20, 1h);
  cache.insert("d", 4, 1h);  // "c" is now the least recently used
  EXPECT_EQ(cache.get("c"), std::nullopt);
  cache.insert("e", 5, 1h);  // then "a"
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.get("b"), 20);
  EXPECT_EQ(cache.get("d"), 4);
  EXPECT_EQ(cache.get("e"), 5);
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(CacheTest, CapacityOneKeepsOnlyTheLatestKey) {
  auto cache = make(1);
  cache.insert("first", 1, 1h);
  cache.insert("second", 2, 1h);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("first"), std::nullopt);
  EXPECT_EQ(cache.get("second"), 2);
  cache.insert("second", 3, 1h);
  EXPECT_EQ(cache.get("second"), 3);
}

TEST_F(CacheTest, HugeTimeToLiveIsClampedNotWrapped) {
  auto cache = make(2);
  cache.insert("forever", 1, std::chrono::duration<std::uint64_t>(UINT64_MAX));
  cache.insert("zero", 2, 0s);
  time.advance(24h * 365 * 100);
  EXPECT_EQ(cache.get("forever"), 1);
  EXPECT_EQ(cache.get("zero"), std::nullopt) << "a zero lifetime is expired at once";
}

TEST(CacheKeys, DigestKeysHashByTheirBytes) {
  using Digest = std::array<std::uint8_t, 32>;
  TtlCache<Digest, std::string, BytesHash> identities(2);
  Digest a{}, b{};
  b[31] = 1;  // differs only in the last byte
  identities.insert(a, "tenant-a", 300s);
  identities.insert(b, "tenant-b", 300s);
  EXPECT_EQ(identities.get(a), "tenant-a");
  EXPECT_EQ(identities.get(b), "tenant-b");
}

}  // namespace
}  // namespace qor::base
