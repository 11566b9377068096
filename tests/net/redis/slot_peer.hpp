#pragma once
// Reads a connection slot's reconnect count and whether it stores a connection.

#include <cstdint>
#include <mutex>

#include "net/redis/slot.hpp"

namespace qor::net::redis {

class ConnectionSlotPeer {
 public:
  // Connections opened and stored so far.
  static std::uint64_t reconnects(const ConnectionSlot& slot) {
    std::lock_guard lock(slot.mu_);
    return slot.reconnects_;
  }
  static bool has_connection(const ConnectionSlot& slot) {
    std::lock_guard lock(slot.mu_);
    return slot.connection_ != nullptr;
  }
};

}  // namespace qor::net::redis
