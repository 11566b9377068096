#pragma once
// Reads how many wakes the route resolver has in progress.

#include <cstddef>

#include "ingress/routing/resolver.hpp"

namespace qor::ingress::routing {

class IngressRouteResolverPeer {
 public:
  static std::size_t wakes_in_progress(const IngressRouteResolver& resolver) {
    return resolver.wakes_now();
  }
};

}  // namespace qor::ingress::routing
