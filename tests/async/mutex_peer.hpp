#pragma once
// Reads whether an AsyncMutex guard holds its mutex.

#include "async/mutex.hpp"

namespace qor::async {

class AsyncMutexPeer {
 public:
  static bool owns(const AsyncMutex::Guard& guard) { return guard.mutex_ != nullptr; }
};

}  // namespace qor::async
