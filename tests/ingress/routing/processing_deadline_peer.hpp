#pragma once
// Tells whether two processing deadlines share one state (one is a copy of
// the other).

#include "ingress/routing/processing_deadline.hpp"

namespace qor::ingress::routing {

class ProcessingDeadlinePeer {
 public:
  static bool share_state(const ProcessingDeadline& a, const ProcessingDeadline& b) {
    return a.state_ == b.state_;
  }
};

}  // namespace qor::ingress::routing
