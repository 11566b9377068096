// Relay blocks come back to the thread that freed them, a bounded number of
// them, and a moved-from block gives nothing back twice.

#include "base/byte_block.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tests/base/byte_block_peer.hpp"

namespace qor::base {
namespace {

TEST(ByteBlock, FreedBlocksAreReusedUpToABoundPerThread) {
  std::thread([] {
    EXPECT_EQ(ByteBlockPeer::cached_on_this_thread(), 0U);
    const char* first = nullptr;
    {
      ByteBlock block;
      first = block.data();
      block.first(ByteBlock::kCapacity)[ByteBlock::kCapacity - 1] = 'x';  // writable end to end
      EXPECT_EQ(block.first(ByteBlock::kCapacity + 10).size(), ByteBlock::kCapacity);
    }
    EXPECT_EQ(ByteBlockPeer::cached_on_this_thread(), 1U);
    {
      ByteBlock again;
      EXPECT_EQ(again.data(), first);
      // Moves hand the one block over: it is given back once.
      ByteBlock moved(std::move(again));
      ByteBlock assigned;
      assigned = std::move(moved);
      EXPECT_EQ(assigned.data(), first);
    }
    EXPECT_EQ(ByteBlockPeer::cached_on_this_thread(), 2U);
    {
      std::vector<ByteBlock> many(20);
      std::set<const char*> distinct;
      for (const auto& b : many) distinct.insert(b.data());
      EXPECT_EQ(distinct.size(), 20U);
    }
    EXPECT_EQ(ByteBlockPeer::cached_on_this_thread(), 8U);
  }).join();
}

}  // namespace
}  // namespace qor::base
