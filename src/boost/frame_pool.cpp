#include "frame_pool.hpp"

#include <array>
#include <cstdint>
#include <new>

namespace qor::coroutine_frames {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

constexpr std::size_t kStep = 64;
constexpr std::size_t kClasses = 64;  // frames up to 4 KiB
// What one thread keeps at most, of one class and of all: at 256
// connections a thread has a hundred requests in flight, each with a few
// dozen frames of many sizes, and the blocks of a class freed by one burst of
// answers wait for the next burst of requests. A class whose frames are made
// on one thread and end on another (a connection's first task, made where it
// was accepted) fills the other thread's class to its bound and no further,
// leaving the room of the others alone.
constexpr std::size_t kKeptPerClass = 64;
constexpr std::size_t kKeptBytes = 1024 * 1024;

struct Block {
  Block* next;
};

struct Cache {
  std::array<Block*, kClasses> heads{};
  std::array<std::uint32_t, kClasses> counts{};
  std::size_t blocks = 0;
  std::size_t bytes = 0;
  ~Cache();
};

// Set once the thread's cache is gone (at the thread's end): frames freed
// after that (by objects destroyed later) go straight to the heap.
thread_local bool cache_gone = false;
thread_local Cache cache;

Cache::~Cache() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (Block* b = heads[c]) {
      heads[c] = b->next;
      ::operator delete(static_cast<void*>(b), (c + 1) * kStep);
    }
  }
  cache_gone = true;
}

// The class of a frame of `size` bytes; kClasses when it has none.
std::size_t class_of(std::size_t size) {
  if (size == 0) return 0;
  const std::size_t c = (size - 1) / kStep;
  return c < kClasses ? c : kClasses;
}

}  // namespace

void* allocate(std::size_t size) {
  const std::size_t c = class_of(size);
  if (!kPooled || c == kClasses) return ::operator new(size);
  if (cache_gone) return ::operator new((c + 1) * kStep);
  Cache& k = cache;
  if (Block* b = k.heads[c]) {
    k.heads[c] = b->next;
    --k.counts[c];
    --k.blocks;
    k.bytes -= (c + 1) * kStep;
    return b;
  }
  return ::operator new((c + 1) * kStep);
}

void deallocate(void* pointer, std::size_t size) {
  const std::size_t c = class_of(size);
  if (!kPooled || c == kClasses) {
    ::operator delete(pointer, size);
    return;
  }
  const std::size_t block = (c + 1) * kStep;
  if (cache_gone) {
    ::operator delete(pointer, block);
    return;
  }
  Cache& k = cache;
  if (k.counts[c] >= kKeptPerClass || k.bytes + block > kKeptBytes) {
    ::operator delete(pointer, block);
    return;
  }
  Block* b = ::new (pointer) Block{k.heads[c]};
  k.heads[c] = b;
  ++k.counts[c];
  ++k.blocks;
  k.bytes += block;
}

ThreadCounts thread_counts() {
  if (cache_gone) return {};
  return ThreadCounts{cache.blocks, cache.bytes};
}

}  // namespace qor::coroutine_frames
