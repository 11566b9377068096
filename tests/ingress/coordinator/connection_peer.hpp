#pragma once
// Reads the coordinator connection's state: whether a channel is established,
// the verification cache's entries (swept or not), and the subscription
// attempts that ended with an error (each logged once).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ingress/coordinator/coordinator_connection.hpp"

namespace qor::ingress::coordinator {

class CoordinatorConnectionPeer {
 public:
  static bool connected(const CoordinatorConnection& connection) {
    return connection.channel().has_value();
  }
  static std::size_t cached_keys(const CoordinatorConnection& connection) {
    std::lock_guard lock(connection.cache_mutex_);
    return connection.cache_.size();
  }
  static std::uint64_t interruptions(const CoordinatorConnection& connection) {
    return connection.interruptions_.load(std::memory_order_relaxed);
  }
};

}  // namespace qor::ingress::coordinator
