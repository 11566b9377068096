#pragma once
// Reads how many relay blocks the calling thread keeps for reuse.

#include <cstddef>

#include "base/byte_block.hpp"

namespace qor::base {

class ByteBlockPeer {
 public:
  static std::size_t cached_on_this_thread() { return ByteBlock::cached_on_this_thread(); }
};

}  // namespace qor::base
