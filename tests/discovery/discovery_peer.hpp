#pragma once
// Reads how many connections the discovery client has opened so far.

#include <cstdint>

#include "discovery/discovery.hpp"
#include "tests/net/redis/slot_peer.hpp"

namespace qor::discovery {

class RedisDiscoveryPeer {
 public:
  static std::uint64_t connections_opened(const RedisDiscovery& discovery) {
    return net::redis::ConnectionSlotPeer::reconnects(discovery.slot());
  }
};

}  // namespace qor::discovery
