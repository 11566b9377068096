#pragma once
// Directory: the API server's short-lived copy of the data-plane nodes the
// Coordinator announces on its node watch stream. Each message replaces the
// whole list, which is trusted for at most 5 seconds (less when the message
// says so); after that nothing is handed out until a new message arrives.
//
// Node choice for local-first creates is a round robin over the nodes that
// accept allocations. When the environment's policy requires node labels or a
// node-level placement group, only accepting nodes that satisfy it are
// candidates, and when none does (or the policy cannot be read) no node is
// chosen: the create then goes to the Coordinator, which can place it
// correctly, instead of landing on a node that breaks its constraints.
//
// No lock of its own: the owner keeps it behind one mutex; the cursor advances
// under that mutex, so concurrent creates get consecutive positions.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "apiserver/common/status.hpp"
#include "base/clock.hpp"
#include "control/messages/coordinator.hpp"

namespace qor::apiserver::clients::directory {

// The longest time one node message is trusted, whatever it asks for.
inline constexpr std::chrono::milliseconds kMaxFreshness{5000};

class Directory {
 public:
  explicit Directory(base::MonotonicClock clock = base::steady_monotonic_clock())
      : clock_(std::move(clock)) {}

  // Replaces the node list. An invalid message (epoch 0, valid_for_millis 0, a
  // node without node_id, address, relay_address or session_id, a node_id
  // twice) clears the directory and gives DATA_LOSS "invalid node directory".
  [[nodiscard]] StatusOr<void> update(control::NodeDirectory message);

  // Every stored node, accepting or not, while fresh; nothing when stale.
  std::optional<std::vector<control::NodeEndpoint>> snapshot() const;

  // The next accepting node in round-robin order; nothing when stale or when
  // no node accepts allocations (the cursor is then left alone).
  std::optional<control::NodeEndpoint> select();

  // The next node for an environment with `spec`: select() when the spec has
  // no node constraints, otherwise the next accepting node that satisfies
  // them, or nothing when none does or the policy cannot be converted.
  std::optional<control::NodeEndpoint> select_for(const control::EnvironmentSpec& spec);

  // No nodes, stale; the cursor is kept.
  void clear();

  bool fresh() const;

 private:
  std::vector<control::NodeEndpoint> nodes_;
  std::optional<base::MonotonicInstant> fresh_until_;
  std::size_t cursor_ = 0;
  base::MonotonicClock clock_;

  friend class DirectoryPeer;  // tests/apiserver/clients/node_directory_peer.hpp
};

}  // namespace qor::apiserver::clients::directory
