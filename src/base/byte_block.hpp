#pragma once
// A scratch block for relaying bodies and tunnel bytes. Relays run per
// request, so a fresh zero-filled 64 KiB vector each time costs a memset and,
// often, a trip back to the kernel when the heap trims. A block is never
// zero-filled, and each thread keeps a few freed blocks for its next relay.
//
//   base::ByteBlock block;
//   auto n = co_await source.read_some(block.first(base::ByteBlock::kPayload));

#include <cstddef>
#include <span>

namespace qor::base {

class ByteBlock {
 public:
  // What a relay reads at once, and room for framing around it.
  static constexpr std::size_t kPayload = 65536;
  static constexpr std::size_t kCapacity = kPayload + 64;

  ByteBlock();
  ~ByteBlock();
  ByteBlock(ByteBlock&& other) noexcept;
  ByteBlock& operator=(ByteBlock&& other) noexcept;
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  // The first `n` bytes (at most the capacity).
  std::span<char> first(std::size_t n) { return {data_, n < kCapacity ? n : kCapacity}; }

 private:
  char* data_;
};

}  // namespace qor::base

// Test seam (see "Test seams" in docs/development.md): declared only where
// QOR_TEST_SEAMS is set, which in a build with tests includes the libraries
// that define seams; scripts/check-layers refuses a call from src/.
#if defined(QOR_TEST_SEAMS)
namespace qor::base::detail {
// Blocks the calling thread keeps for reuse.
std::size_t cached_byte_blocks();
}  // namespace qor::base::detail
#endif
