#pragma once
// Scheduling affinities of a create request (`scheduleAffinities`) and their
// translation into the control-plane scheduling policy.
//
// Affinities with the same placement target, strength (preferred or
// required) and sense (affinity or anti-affinity) form one placement group,
// in the order of first use; each affinity becomes one weighted term of its
// group. A NotIn expression also requires the label to exist, so a node
// without the label never satisfies it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apiserver/contract/status.hpp"
#include "control/messages/spec.hpp"
#include "json/reader.hpp"

namespace qor::apiserver::contract {

inline constexpr std::size_t kMaxAffinities = 256;
inline constexpr std::size_t kMaxLabelOps = 64;
inline constexpr std::int64_t kMaxAffinityWeight = 1000;

struct LabelOp {
  std::int32_t type = 0;  // 0 In, 1 NotIn, 2 Exists, 3 DoesNotExist
  std::string label_key;
  std::vector<std::string> label_values;
};

struct Affinity {
  std::int32_t kind = 0;      // placement target - 1: 0 or 1
  std::int32_t affinity = 0;  // 0 preferred, 1 preferred anti, 2 required, 3 required anti
  std::int64_t weight = 0;    // 0 to 1000; 0 counts as 1
  bool preferred_priority = false;
  bool preferred_anti_other_labels = false;  // not supported
  std::vector<LabelOp> label_ops;            // 1 to 64
};

json::Status read_json(json::Reader& r, LabelOp& out);
json::Status read_json(json::Reader& r, Affinity& out);

// The scheduling policy of `list` with `labels`; only `labels` and
// `placement_groups` are filled.
StatusOr<control::SchedulingPolicy> affinities(std::vector<Affinity> list,
                                               std::map<std::string, std::string> labels);

}  // namespace qor::apiserver::contract
