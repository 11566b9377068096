#pragma once
// Reads the repository's shared connection slot: connections opened and stored
// so far (never decreases), and whether one is stored.

#include <cstdint>

#include "agent/store/redis_store.hpp"
#include "tests/net/redis/slot_peer.hpp"

namespace qor::agent::store {

class RedisRepositoryPeer {
 public:
  static std::uint64_t reconnects(const RedisRepository& repository) {
    return net::redis::ConnectionSlotPeer::reconnects(repository.slot());
  }
  static bool has_connection(const RedisRepository& repository) {
    return net::redis::ConnectionSlotPeer::has_connection(repository.slot());
  }
};

}  // namespace qor::agent::store
