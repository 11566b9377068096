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
  // Blocks the calling thread keeps for reuse.
  static std::size_t cached_on_this_thread();

  char* data_;

  friend class ByteBlockPeer;  // tests/base/byte_block_peer.hpp
};

}  // namespace qor::base
