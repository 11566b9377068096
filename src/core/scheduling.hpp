#pragma once
// Where an environment may run: scheduling policies, label selectors and the
// rules that decide whether a policy is well formed and whether a node may take
// it. The coordinator schedules; this model validates policies and runs the
// node-eligibility test for environments the API server places itself.
//
// Every validator returns success or Error::invalid with one fixed sentence;
// the first failing rule wins and nothing is corrected or reordered.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qor::core::scheduling {

// Ordered by the byte order of the keys (std::string compares as unsigned char).
using LabelMap = std::map<std::string, std::string>;

// Member order matters: the protocol carries position + 1.
enum class LabelOperator : std::uint8_t { In, NotIn, Exists, DoesNotExist, Gt, Lt };
enum class DeviceKind : std::uint8_t { Gpu, Npu };
// Interpreted by the coordinator only; the names just tell wire 1 from wire 2.
enum class WhenUnsatisfiable : std::uint8_t { First, Second };
// `First` groups that are required take part in the node-eligibility test;
// `Second` groups are carried to the coordinator unread.
enum class PlacementTarget : std::uint8_t { First, Second };

struct LabelRequirement {
  std::string key;
  LabelOperator op = LabelOperator::In;
  std::vector<std::string> values;

  bool operator==(const LabelRequirement&) const = default;
};

struct LabelSelector {
  LabelMap match_labels;
  std::vector<LabelRequirement> expressions;

  // Whether `labels` satisfy every pair and every requirement. Never fails and
  // allocates nothing; an empty selector matches every map.
  bool matches(const LabelMap& labels) const noexcept;
  [[nodiscard]] Result<void> validate() const;

  bool operator==(const LabelSelector&) const = default;
};

struct DeviceRequest {
  DeviceKind kind = DeviceKind::Gpu;
  std::optional<std::string> model;  // absent: any model
  std::uint32_t count = 0;

  bool operator==(const DeviceRequest&) const = default;
};

struct WeightedSelector {
  LabelSelector selector;
  std::uint32_t weight = 0;

  bool operator==(const WeightedSelector&) const = default;
};

struct PeerTerm {
  LabelSelector selector;
  std::string topology_key;
  std::vector<std::string> tenants;

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const PeerTerm&) const = default;
};

struct WeightedPeer {
  PeerTerm term;
  std::uint32_t weight = 0;

  bool operator==(const WeightedPeer&) const = default;
};

struct TopologySpread {
  std::string topology_key;
  LabelSelector selector;
  std::uint32_t max_skew = 0;
  std::uint32_t min_domains = 0;
  WhenUnsatisfiable when_unsatisfiable = WhenUnsatisfiable::First;

  bool operator==(const TopologySpread&) const = default;
};

struct PlacementGroup {
  PlacementTarget target = PlacementTarget::First;
  std::vector<WeightedSelector> terms;  // 1 to 256 alternatives
  bool required = false;
  bool anti = false;
  bool ordered = false;

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const PlacementGroup&) const = default;
};

inline constexpr std::size_t kMaxPlacementGroups = 8;
inline constexpr std::size_t kMaxPlacementGroupTerms = 256;
// The label under which the node-eligibility test shows a node's id.
inline constexpr std::string_view kNodeIdLabel = "NODE_ID";

struct SchedulingPolicy {
  LabelMap labels;
  std::vector<DeviceRequest> devices;
  std::vector<LabelSelector> required_node;  // alternatives; none: any node
  std::vector<WeightedSelector> preferred_node;
  std::vector<PeerTerm> required_affinity;
  std::vector<PeerTerm> required_anti_affinity;
  std::vector<WeightedPeer> preferred_affinity;
  std::vector<WeightedPeer> preferred_anti_affinity;
  std::vector<TopologySpread> topology_spread;
  std::vector<PlacementGroup> placement_groups;  // at most 8

  [[nodiscard]] Result<void> validate() const;
  // True when there are no required node selectors or one of them matches.
  bool matches_node(const LabelMap& node_labels) const noexcept;
  // Whether a node may take an environment with this policy: its labels with
  // "NODE_ID" set to `node_id` must match the required node selectors and every
  // required placement group of target First. Never fails.
  bool node_eligible(std::string_view node_id, const LabelMap& node_labels) const;

  bool operator==(const SchedulingPolicy&) const = default;
};

// Every key of `labels` is not blank.
[[nodiscard]] Result<void> validate_labels(const LabelMap& labels);
// Counts positive, present models not blank, no (kind, model) pair twice.
[[nodiscard]] Result<void> validate_requests(const std::vector<DeviceRequest>& requests);
// `value` is not blank.
[[nodiscard]] Result<void> nonempty(std::string_view value);

// The integer operand syntax of Gt and Lt: an optional single "+" or "-", then
// one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_label_integer(std::string_view text) noexcept;

}  // namespace qor::core::scheduling
