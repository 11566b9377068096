#pragma once
// Reads how many upstream watches the hub has registered now.

#include <cstddef>

#include "ingress/watch/hub.hpp"

namespace qor::ingress::watch {

class CommandWatchHubPeer {
 public:
  static std::size_t upstream_watches(const CommandWatchHub& hub) { return hub.upstream_count(); }
};

}  // namespace qor::ingress::watch
