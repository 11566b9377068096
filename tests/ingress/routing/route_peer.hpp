#pragma once
// Tells whether two route cache handles name the same table.

#include "ingress/routing/route.hpp"

namespace qor::ingress::routing {

class RouteCachePeer {
 public:
  static bool same_table(const RouteCache& a, const RouteCache& b) { return a.table_ == b.table_; }
};

}  // namespace qor::ingress::routing
