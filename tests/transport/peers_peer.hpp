#pragma once
// Reads whether a peer set trusts every peer (built by Peers::network()).

#include "transport/peers.hpp"

namespace qor::transport {

class PeersPeer {
 public:
  static bool is_network(const Peers& peers) { return peers.network_; }
};

}  // namespace qor::transport
