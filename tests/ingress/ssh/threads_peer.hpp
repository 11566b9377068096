#pragma once
// Reads how many threads a thread group holds, joined or not, and how many
// of its tasks still run.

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
  static std::size_t tasks(const ThreadGroup& group) { return group.tasks_.size(); }
};

}  // namespace qor::ingress::ssh
