#pragma once
// Reads how many threads a thread group holds, joined or not.

#include <cstddef>
#include <mutex>

#include "ingress/ssh/threads.hpp"

namespace qor::ingress::ssh {

class ThreadGroupPeer {
 public:
  static std::size_t held(const ThreadGroup& group) {
    std::lock_guard lock(group.state_->mutex);
    return group.state_->entries.size();
  }
};

}  // namespace qor::ingress::ssh
