#include "base/byte_block.hpp"

#include <array>
#include <utility>

namespace qor::base {

namespace {

constexpr std::size_t kCachedPerThread = 8;

struct BlockCache {
  std::array<char*, kCachedPerThread> blocks{};
  std::size_t count = 0;
  ~BlockCache();
};

// Trivially destructible, so it can still be read while the thread's other
// objects are being destroyed: a block freed after the cache went is simply
// returned to the heap.
thread_local bool cache_gone = false;
thread_local BlockCache cache;

BlockCache::~BlockCache() {
  cache_gone = true;
  for (std::size_t i = 0; i < count; ++i) delete[] blocks[i];
  count = 0;
}

char* take() {
  if (!cache_gone && cache.count > 0) return cache.blocks[--cache.count];
  return new char[ByteBlock::kCapacity];  // default-initialised: not zero-filled
}

void give_back(char* block) {
  if (block == nullptr) return;
  if (!cache_gone && cache.count < kCachedPerThread) {
    cache.blocks[cache.count++] = block;
    return;
  }
  delete[] block;
}

}  // namespace

ByteBlock::ByteBlock() : data_(take()) {}

ByteBlock::~ByteBlock() { give_back(data_); }

ByteBlock::ByteBlock(ByteBlock&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}

ByteBlock& ByteBlock::operator=(ByteBlock&& other) noexcept {
  if (this != &other) {
    give_back(data_);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

std::size_t ByteBlock::cached_on_this_thread() { return cache_gone ? 0 : cache.count; }

}  // namespace qor::base
