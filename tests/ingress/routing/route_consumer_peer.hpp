#pragma once
// Reads the position of the route consumer's last applied frame.

#include <optional>

#include "ingress/routing/route_consumer.hpp"

namespace qor::ingress::routing {

class RouteConsumerPeer {
 public:
  static const std::optional<RouteConsumer::Cursor>& cursor(const RouteConsumer& consumer) {
    return consumer.cursor_;
  }
};

}  // namespace qor::ingress::routing
