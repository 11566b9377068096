/*
 * Holds the latest node list together with an expiry instant, and hands out nodes from it by a
 * rotating cursor. An accepted update sets both list and expiry, and the readers check the expiry
 * before they touch the list. Constrained and unconstrained choices advance the same cursor, so
 * each shifts where the other continues.
 */
#include "apiserver/clients/node_directory.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "control/convert/scheduling.hpp"
#include "core/scheduling.hpp"

namespace qor::apiserver::clients::directory {

namespace {

bool valid_message(const control::NodeDirectory& message) {
  if (message.epoch == 0 || message.valid_for_millis == 0) return false;
  // The views point into the message's own strings, which stay unchanged while the set lives.
  std::unordered_set<std::string_view> ids;
  ids.reserve(message.nodes.size());
  for (const auto& node : message.nodes) {
    if (node.node_id.empty() || node.address.empty() || node.relay_address.empty() ||
        node.session_id.empty()) {
      return false;
    }
    if (!ids.insert(node.node_id).second) return false;
  }
  return true;
}

// Whether the policy narrows the choice of node at all: required node
// selectors, or a required placement group evaluated against nodes.
bool constrains_nodes(const core::scheduling::SchedulingPolicy& policy) {
  return !policy.required_node.empty() ||
         std::any_of(policy.placement_groups.begin(), policy.placement_groups.end(),
                     [](const core::scheduling::PlacementGroup& group) {
                       return group.required &&
                              group.target == core::scheduling::PlacementTarget::First;
                     });
}

}  // namespace

StatusOr<void> Directory::update(control::NodeDirectory message) {
  if (!valid_message(message)) {
    clear();
    return std::unexpected(make_status(StatusCode::DataLoss, "invalid node directory"));
  }
  nodes_ = std::move(message.nodes);
  // A message asking for 30000 ms gets 5000, one asking for 2000 keeps 2000. Capping before the
  // conversion also keeps a huge value from overflowing the duration.
  const auto window = std::min<std::uint64_t>(message.valid_for_millis, kMaxFreshness.count());
  fresh_until_ = clock_() + std::chrono::milliseconds(window);
  return {};
}

// Reaching the expiry instant exactly already counts as stale.
bool Directory::fresh() const { return fresh_until_ && clock_() < *fresh_until_; }

std::optional<std::vector<control::NodeEndpoint>> Directory::snapshot() const {
  if (!fresh()) return std::nullopt;
  return nodes_;
}

std::optional<control::NodeEndpoint> Directory::select() {
  if (!fresh()) return std::nullopt;
  const auto count = static_cast<std::size_t>(
      std::count_if(nodes_.begin(), nodes_.end(),
                    [](const control::NodeEndpoint& node) { return node.accepting_allocations; }));
  if (count == 0) return std::nullopt;
  // The modulo fits an old cursor to the current count: cursor 3 with three accepting nodes gives
  // index 0, and the cursor becomes 1.
  const auto index = cursor_ % count;
  std::size_t position = 0;
  for (const auto& node : nodes_) {
    if (!node.accepting_allocations) continue;
    // Position counts accepting nodes only, matching how the index was computed.
    if (position++ == index) {
      cursor_ = index + 1;
      return node;
    }
  }
  return std::nullopt;  // unreachable: index < count
}

std::optional<control::NodeEndpoint> Directory::select_for(const control::EnvironmentSpec& spec) {
  if (!spec.scheduling) return select();
  auto policy = control::convert::scheduling::try_from(*spec.scheduling);
  // A policy we cannot read may still carry constraints: leave the choice to
  // the Coordinator rather than ignore them.
  if (!policy) return std::nullopt;
  if (!constrains_nodes(*policy)) return select();
  if (!fresh()) return std::nullopt;
  // Pointers avoid copying every candidate; they stay valid because the list is not modified
  // before the chosen node is copied out.
  std::vector<const control::NodeEndpoint*> candidates;
  for (const auto& node : nodes_) {
    if (!node.accepting_allocations) continue;
    if (policy->node_eligible(node.node_id, node.labels)) candidates.push_back(&node);
  }
  if (candidates.empty()) return std::nullopt;
  // Reached only with at least one candidate, so the modulo never divides by zero, and a fruitless
  // search leaves the cursor alone.
  const auto index = cursor_ % candidates.size();
  cursor_ = index + 1;
  return *candidates[index];
}

void Directory::clear() {
  nodes_.clear();
  fresh_until_.reset();
}

}  // namespace qor::apiserver::clients::directory
