#pragma once
// Prunes the HTTP/2 pool now rather than at its next sweep (the connections
// of nodes idle for at least the idle time-out), reads the connections
// listed for a node (live or not yet noticed dead) and counts the pool's
// tasks (its pruning task and its connections' drivers).

#include <cstddef>
#include <string>

#include "ingress/relay/h2_pool.hpp"

namespace qor::ingress::relay {

class H2ConnectionPoolPeer {
 public:
  static void prune_idle(H2ConnectionPool& pool) { pool.prune_now(); }
  static std::size_t pooled_connections(const H2ConnectionPool& pool, const std::string& node) {
    return pool.pooled(node);
  }
  static std::size_t running_tasks(const H2ConnectionPool& pool) { return pool.running_tasks(); }
};

}  // namespace qor::ingress::relay
