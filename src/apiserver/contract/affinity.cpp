/*
 * Reads affinities from JSON leniently, then translates a list of them into a scheduling policy,
 * judging their values only in that second step. Each alternative is range-checked, its label
 * expressions become the requirements of one selector, and the selector joins the placement group
 * with the same target, strength and sense. The first refused alternative ends the translation
 * with an error, so a partly built policy is never returned. The inputs are taken by value because
 * keys, values and labels are moved into the result.
 */
#include "apiserver/contract/affinity.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "json/schema.hpp"

namespace qor::apiserver::contract {

namespace {

// Nothing is required here: an empty object reads as type 0 with no key and is refused only later,
// by the blank-key check in append_requirements.
const json::Struct<LabelOp> kLabelOp{"LabelOp",
                                     json::UnknownKeys::Skip,
                                     {
                                         json::defaulted("type", &LabelOp::type),
                                         json::defaulted("labelKey", &LabelOp::label_key),
                                         json::defaulted("labelValues", &LabelOp::label_values),
                                     }};

const json::Struct<Affinity> kAffinity{
    "Affinity",
    json::UnknownKeys::Skip,
    {
        json::defaulted("kind", &Affinity::kind),
        json::defaulted("affinity", &Affinity::affinity),
        json::defaulted("weight", &Affinity::weight),
        json::defaulted("preferredPriority", &Affinity::preferred_priority),
        json::defaulted("preferredAntiOtherLabels", &Affinity::preferred_anti_other_labels),
        json::defaulted("labelOps", &Affinity::label_ops),
    }};

// The requirements of one expression, appended to `out`; false when the
// expression is refused.
bool append_requirements(LabelOp op, std::vector<control::LabelRequirement>& out) {
  // With the type held to 0 to 3 here, the default branch below stands for 3 alone.
  if (core::unicode::is_blank(op.label_key) || op.type < 0 || op.type > 3) return false;
  // Types 2 and 3 pass their values on as given, empty or not.
  if (op.type <= 1 && op.label_values.empty()) return false;
  switch (op.type) {
    case 0:
      out.push_back(
          {std::move(op.label_key), control::LabelOperator::In, std::move(op.label_values)});
      break;
    case 1:
      // The key is copied here because the second requirement moves it away. Key "zone" with value
      // "a" gives zone Exists, then zone NotIn a.
      out.push_back({op.label_key, control::LabelOperator::Exists, {}});
      out.push_back(
          {std::move(op.label_key), control::LabelOperator::NotIn, std::move(op.label_values)});
      break;
    case 2:
      out.push_back(
          {std::move(op.label_key), control::LabelOperator::Exists, std::move(op.label_values)});
      break;
    default:
      out.push_back({std::move(op.label_key), control::LabelOperator::DoesNotExist,
                     std::move(op.label_values)});
      break;
  }
  return true;
}

}  // namespace

json::Status read_json(json::Reader& r, LabelOp& out) { return kLabelOp.read(r, out); }
json::Status read_json(json::Reader& r, Affinity& out) { return kAffinity.read(r, out); }

StatusOr<control::SchedulingPolicy> affinities(std::vector<Affinity> list,
                                               std::map<std::string, std::string> labels) {
  control::SchedulingPolicy policy;
  policy.labels = std::move(labels);
  if (list.size() > kMaxAffinities) {
    return std::unexpected(invalid("too many affinity alternatives"));
  }
  for (auto& affinity : list) {
    if (affinity.kind < 0 || affinity.kind > 1 || affinity.affinity < 0 || affinity.affinity > 3 ||
        affinity.weight < 0 || affinity.weight > kMaxAffinityWeight || affinity.label_ops.empty() ||
        affinity.label_ops.size() > kMaxLabelOps) {
      return std::unexpected(invalid("invalid affinity"));
    }
    if (affinity.preferred_anti_other_labels) {
      return std::unexpected(
          make_status(StatusCode::Unimplemented, "preferredAntiOtherLabels is not supported"));
    }
    control::LabelSelector selector;
    for (auto& op : affinity.label_ops) {
      if (!append_requirements(std::move(op), selector.expressions)) {
        return std::unexpected(invalid("invalid affinity expression"));
      }
    }
    // The sum relies on the numbering of PlacementTarget: kind 0 becomes value 1 and kind 1 value
    // 2, so renumbering the enumerators would redirect affinities.
    const auto target = static_cast<control::PlacementTarget>(affinity.kind + 1);
    const bool required = affinity.affinity >= 2;
    const bool anti = affinity.affinity == 1 || affinity.affinity == 3;
    auto group = std::ranges::find_if(policy.placement_groups, [&](const auto& g) {
      return g.target == target && g.required == required && g.anti == anti;
    });
    if (group == policy.placement_groups.end()) {
      policy.placement_groups.push_back(
          control::PlacementGroup{.target = target,
                                  .terms = {},
                                  .required = required,
                                  .anti = anti,
                                  .ordered = affinity.preferred_priority});
      // The push may have reallocated the vector, and the old iterator was its end anyway, so the
      // new group is looked up again.
      group = std::prev(policy.placement_groups.end());
    }
    // The first affinity of a group fixes its ordering, and later ones must agree. Affinities in
    // different groups may differ.
    if (group->ordered != affinity.preferred_priority) {
      return std::unexpected(invalid("inconsistent preference ordering"));
    }
    const auto weight = static_cast<std::uint32_t>(affinity.weight == 0 ? 1 : affinity.weight);
    group->terms.push_back(control::WeightedSelector{std::move(selector), weight});
  }
  return policy;
}

}  // namespace qor::apiserver::contract
