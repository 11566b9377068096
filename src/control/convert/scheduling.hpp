#pragma once
// Checked conversions of received scheduling policy messages into the domain
// model. Each takes the message by value (texts and lists are moved), returns the
// domain value or Error::invalid with the first failure, and never a partial
// value: a policy whose constraints cannot be honoured is reported, not trimmed,
// so a caller can never mistake a broken policy for one without constraints.
//
// Enumerations are counted from 1 on the wire (0 is unspecified): the domain
// variant is the wire value minus one, and any value outside the range fails.

#include "control/messages/spec.hpp"
#include "core/error.hpp"
#include "core/scheduling.hpp"

namespace qor::control::convert::scheduling {

// `op` 1..6, else "invalid scheduling enum".
[[nodiscard]] core::Result<core::scheduling::LabelRequirement> try_from(
    control::LabelRequirement wire);
// Expressions in order, then LabelSelector::validate.
[[nodiscard]] core::Result<core::scheduling::LabelSelector> try_from(control::LabelSelector wire);
// `selector` required ("missing scheduling submessage"); weight copied unchecked.
[[nodiscard]] core::Result<core::scheduling::WeightedSelector> try_from(
    control::WeightedSelector wire);
// `selector` required; topology key and tenants moved unchecked.
[[nodiscard]] core::Result<core::scheduling::PeerTerm> try_from(control::PeerTerm wire);
// `term` required; weight copied unchecked.
[[nodiscard]] core::Result<core::scheduling::WeightedPeer> try_from(control::WeightedPeer wire);
// `selector` required, then `when_unsatisfiable` 1 or 2.
[[nodiscard]] core::Result<core::scheduling::TopologySpread> try_from(control::TopologySpread wire);
// `target` 1 or 2 ("invalid placement target") before any term, then the terms,
// then PlacementGroup::validate.
[[nodiscard]] core::Result<core::scheduling::PlacementGroup> try_from(control::PlacementGroup wire);
// `kind` 1 or 2; model and count moved unchecked.
[[nodiscard]] core::Result<core::scheduling::DeviceRequest> try_from(control::DeviceRequest wire);
// The lists in field order, each element in list order, then
// SchedulingPolicy::validate on the assembled policy.
[[nodiscard]] core::Result<core::scheduling::SchedulingPolicy> try_from(
    control::SchedulingPolicy wire);

}  // namespace qor::control::convert::scheduling
