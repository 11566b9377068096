/*
 * Translates a scheduling policy from its wire form into the domain form, or returns the first
 * error it meets. Small converters each handle one shape, and `each` applies them to whole
 * vectors. to_domain_policy fills the result section by section through one shared `step` result,
 * which stops later sections once one has failed. The filled policy is then validated as a whole,
 * so a caller receives either a validated policy or an error, never a partial one.
 */
#include "apiserver/policy_conversion.hpp"

#include <cstdint>
#include <type_traits>

namespace qor::apiserver::detail {

namespace control = protocol::control;
namespace scheduling = core::scheduling;

namespace {

// Wire enumerations count from 1 (0 is unspecified); domain members are
// position + 1.
template <class Domain, class Wire>
core::Result<Domain> counted_from_one(Wire value, int members, const char* message) {
  // The range is checked on the plain number before the cast to Domain, so an out-of-range value
  // never becomes a domain member. With 6 members, wire 1 becomes 0 and wire 6 becomes 5, while 0
  // and 7 give the error.
  const auto number = static_cast<std::int32_t>(value);
  if (number < 1 || number > members) return std::unexpected(core::Error::invalid(message));
  return static_cast<Domain>(number - 1);
}

core::Result<scheduling::LabelSelector> selector(
    const std::optional<control::LabelSelector>& wire) {
  scheduling::LabelSelector out;
  // An absent selector is not an error: it becomes a default-constructed one and returns before
  // the validate() call below.
  if (!wire) return out;
  out.match_labels = wire->match_labels;
  for (const auto& expression : wire->expressions) {
    // The count must match the members of LabelOperator, and both enumerations must keep the same
    // order, because the conversion is pure arithmetic and compares no names.
    auto op =
        counted_from_one<scheduling::LabelOperator>(expression.op, 6, "invalid label operator");
    if (!op) return std::unexpected(op.error());
    out.expressions.push_back({expression.key, *op, expression.values});
  }
  if (auto valid = out.validate(); !valid) return std::unexpected(valid.error());
  return out;
}

core::Result<scheduling::LabelSelector> selector(const control::LabelSelector& wire) {
  // The explicit optional selects the other overload. Passing `wire` itself would resolve to this
  // function again and recurse without end.
  return selector(std::optional<control::LabelSelector>(wire));
}

core::Result<scheduling::WeightedSelector> weighted(const control::WeightedSelector& wire) {
  auto s = selector(wire.selector);
  if (!s) return std::unexpected(s.error());
  return scheduling::WeightedSelector{std::move(*s), wire.weight};
}

core::Result<scheduling::PeerTerm> peer(const std::optional<control::PeerTerm>& wire) {
  // A missing term becomes a default PeerTerm here; the only later check on it is the policy's
  // closing validate().
  if (!wire) return scheduling::PeerTerm{};
  auto s = selector(wire->selector);
  if (!s) return std::unexpected(s.error());
  return scheduling::PeerTerm{std::move(*s), wire->topology_key, wire->tenants};
}

// Appends the converted items in order and stops at the first failure. Items converted before it
// stay in `out`, which is harmless because the callers drop the whole object on error.
template <class Out, class In, class F>
core::Result<void> each(std::vector<Out>& out, const std::vector<In>& in, F convert) {
  for (const auto& item : in) {
    auto converted = convert(item);
    if (!converted) return std::unexpected(converted.error());
    out.push_back(std::move(*converted));
  }
  return {};
}

}  // namespace

core::Result<scheduling::SchedulingPolicy> to_domain_policy(const control::SchedulingPolicy& wire) {
  scheduling::SchedulingPolicy out;
  out.labels = wire.labels;
  auto step = each(out.devices, wire.devices,
                   [](const control::DeviceRequest& d) -> core::Result<scheduling::DeviceRequest> {
                     auto kind =
                         counted_from_one<scheduling::DeviceKind>(d.kind, 2, "invalid device kind");
                     if (!kind) return std::unexpected(kind.error());
                     return scheduling::DeviceRequest{*kind, d.model, d.count};
                   });
  // The guard keeps the first error from being overwritten by a later section. The lambda is
  // needed because `selector` is overloaded, so its bare name could not be deduced as F;
  // `weighted` has one signature and is passed directly.
  if (step)
    step = each(out.required_node, wire.required_node,
                [](const control::LabelSelector& s) { return selector(s); });
  if (step) step = each(out.preferred_node, wire.preferred_node, weighted);
  if (step)
    step = each(out.required_affinity, wire.required_affinity,
                [](const control::PeerTerm& t) { return peer(t); });
  if (step)
    step = each(out.required_anti_affinity, wire.required_anti_affinity,
                [](const control::PeerTerm& t) { return peer(t); });
  auto weighted_peer =
      [](const control::WeightedPeer& p) -> core::Result<scheduling::WeightedPeer> {
    auto term = peer(p.term);
    if (!term) return std::unexpected(term.error());
    return scheduling::WeightedPeer{std::move(*term), p.weight};
  };
  if (step) step = each(out.preferred_affinity, wire.preferred_affinity, weighted_peer);
  if (step) step = each(out.preferred_anti_affinity, wire.preferred_anti_affinity, weighted_peer);
  if (step) {
    step = each(out.topology_spread, wire.topology_spread,
                [](const control::TopologySpread& t) -> core::Result<scheduling::TopologySpread> {
                  auto s = selector(t.selector);
                  if (!s) return std::unexpected(s.error());
                  auto when = counted_from_one<scheduling::WhenUnsatisfiable>(
                      t.when_unsatisfiable, 2, "invalid topology spread");
                  if (!when) return std::unexpected(when.error());
                  return scheduling::TopologySpread{t.topology_key, std::move(*s), t.max_skew,
                                                    t.min_domains, *when};
                });
  }
  if (step) {
    step = each(out.placement_groups, wire.placement_groups,
                [](const control::PlacementGroup& g) -> core::Result<scheduling::PlacementGroup> {
                  auto target = counted_from_one<scheduling::PlacementTarget>(
                      g.target, 2, "invalid placement target");
                  if (!target) return std::unexpected(target.error());
                  // The group starts with no terms and the nested `each` fills them, so a bad
                  // selector inside one group fails the entire policy.
                  scheduling::PlacementGroup group{*target, {}, g.required, g.anti, g.ordered};
                  auto terms = each(group.terms, g.terms, weighted);
                  if (!terms) return std::unexpected(terms.error());
                  return group;
                });
  }
  if (!step) return std::unexpected(step.error());
  // This runs last because it needs every section in place.
  if (auto valid = out.validate(); !valid) return std::unexpected(valid.error());
  return out;
}

}  // namespace qor::apiserver::detail
