#pragma once
// Reads the route store's live subscriptions (waiting operations hold one
// each).

#include <cstddef>

#include "ingress/routing/route_store.hpp"

namespace qor::ingress::routing {

class RouteStorePeer {
 public:
  static std::size_t subscriber_count(const RouteStore& store) {
    return store.changes_.receiver_count();
  }
};

}  // namespace qor::ingress::routing
