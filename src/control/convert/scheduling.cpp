#include "control/convert/scheduling.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qor::control::convert::scheduling {
namespace {

namespace cs = core::scheduling;

constexpr const char* kInvalidEnum = "invalid scheduling enum";
constexpr const char* kMissingSubmessage = "missing scheduling submessage";

// A wire enumeration counted from 1 with `count` members: the domain member at
// position value - 1, or nothing for 0 and every other value.
template <class Domain, class Wire>
std::optional<Domain> counted_from_one(Wire wire, std::int32_t count) {
  const auto value = static_cast<std::int32_t>(wire);
  if (value < 1 || value > count) return std::nullopt;
  return static_cast<Domain>(value - 1);
}

// Converts every element in order; the first failure ends the conversion and
// the elements already converted are dropped with the result.
template <class Domain, class Wire>
core::Result<std::vector<Domain>> convert_all(std::vector<Wire>&& wire) {
  std::vector<Domain> out;
  out.reserve(wire.size());
  for (auto& element : wire) {
    auto converted = try_from(std::move(element));
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// A required nested selector.
core::Result<cs::LabelSelector> required_selector(std::optional<control::LabelSelector>&& wire) {
  if (!wire) return std::unexpected(core::Error::invalid(kMissingSubmessage));
  return try_from(std::move(*wire));
}

}  // namespace

core::Result<cs::LabelRequirement> try_from(control::LabelRequirement wire) {
  auto op = counted_from_one<cs::LabelOperator>(wire.op, 6);
  if (!op) return std::unexpected(core::Error::invalid(kInvalidEnum));
  return cs::LabelRequirement{std::move(wire.key), *op, std::move(wire.values)};
}

core::Result<cs::LabelSelector> try_from(control::LabelSelector wire) {
  cs::LabelSelector out;
  out.match_labels = std::move(wire.match_labels);
  auto expressions = convert_all<cs::LabelRequirement>(std::move(wire.expressions));
  if (!expressions) return std::unexpected(std::move(expressions.error()));
  out.expressions = std::move(*expressions);
  if (auto valid = out.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return out;
}

core::Result<cs::WeightedSelector> try_from(control::WeightedSelector wire) {
  auto selector = required_selector(std::move(wire.selector));
  if (!selector) return std::unexpected(std::move(selector.error()));
  return cs::WeightedSelector{std::move(*selector), wire.weight};
}

core::Result<cs::PeerTerm> try_from(control::PeerTerm wire) {
  auto selector = required_selector(std::move(wire.selector));
  if (!selector) return std::unexpected(std::move(selector.error()));
  return cs::PeerTerm{std::move(*selector), std::move(wire.topology_key), std::move(wire.tenants)};
}

core::Result<cs::WeightedPeer> try_from(control::WeightedPeer wire) {
  if (!wire.term) return std::unexpected(core::Error::invalid(kMissingSubmessage));
  auto term = try_from(std::move(*wire.term));
  if (!term) return std::unexpected(std::move(term.error()));
  return cs::WeightedPeer{std::move(*term), wire.weight};
}

core::Result<cs::TopologySpread> try_from(control::TopologySpread wire) {
  auto selector = required_selector(std::move(wire.selector));
  if (!selector) return std::unexpected(std::move(selector.error()));
  auto when = counted_from_one<cs::WhenUnsatisfiable>(wire.when_unsatisfiable, 2);
  if (!when) return std::unexpected(core::Error::invalid(kInvalidEnum));
  return cs::TopologySpread{std::move(wire.topology_key), std::move(*selector), wire.max_skew,
                            wire.min_domains, *when};
}

core::Result<cs::PlacementGroup> try_from(control::PlacementGroup wire) {
  auto target = counted_from_one<cs::PlacementTarget>(wire.target, 2);
  if (!target) return std::unexpected(core::Error::invalid("invalid placement target"));
  auto terms = convert_all<cs::WeightedSelector>(std::move(wire.terms));
  if (!terms) return std::unexpected(std::move(terms.error()));
  cs::PlacementGroup out{*target, std::move(*terms), wire.required, wire.anti, wire.ordered};
  if (auto valid = out.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return out;
}

core::Result<cs::DeviceRequest> try_from(control::DeviceRequest wire) {
  auto kind = counted_from_one<cs::DeviceKind>(wire.kind, 2);
  if (!kind) return std::unexpected(core::Error::invalid(kInvalidEnum));
  return cs::DeviceRequest{*kind, std::move(wire.model), wire.count};
}

core::Result<cs::SchedulingPolicy> try_from(control::SchedulingPolicy wire) {
  cs::SchedulingPolicy out;
  out.labels = std::move(wire.labels);

  // Assigns the converted list to `field`, or records the first failure.
  std::optional<core::Error> failure;
  auto take = [&failure]<class Domain, class Wire>(std::vector<Domain>& field,
                                                   std::vector<Wire>& list) {
    if (failure) return;
    auto converted = convert_all<Domain>(std::move(list));
    if (converted) {
      field = std::move(*converted);
    } else {
      failure = std::move(converted.error());
    }
  };
  take(out.devices, wire.devices);
  take(out.required_node, wire.required_node);
  take(out.preferred_node, wire.preferred_node);
  take(out.required_affinity, wire.required_affinity);
  take(out.required_anti_affinity, wire.required_anti_affinity);
  take(out.preferred_affinity, wire.preferred_affinity);
  take(out.preferred_anti_affinity, wire.preferred_anti_affinity);
  take(out.topology_spread, wire.topology_spread);
  take(out.placement_groups, wire.placement_groups);
  if (failure) return std::unexpected(std::move(*failure));

  if (auto valid = out.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return out;
}

}  // namespace qor::control::convert::scheduling
