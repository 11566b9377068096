#pragma once
// Domain-to-wire conversions of execution options and network policies. They
// take the domain value by value, move its texts and lists into the message and
// cannot fail; they check nothing, so callers validate the domain value first.
//
// Network enumerations are written as the domain position plus one, so the
// unspecified wire value 0 never occurs; data-plane security modes are written as
// the position itself (0 is the real mode "none requested").

#include "control/messages/spec.hpp"
#include "core/execution.hpp"
#include "core/probes.hpp"

namespace qor::control::convert::execution {

control::NetworkPolicy to_wire(core::execution::NetworkPolicy domain);
// `data_plane` and `limits` are always present, also at their defaults.
control::ExecutionOptions to_wire(core::execution::ExecutionOptions domain);
// The member of the `source` oneof that matches the domain variant.
control::StorageSource to_wire(core::execution::StorageSource domain);
control::ProbeSpec to_wire(core::probes::ProbeSpec domain);

}  // namespace qor::control::convert::execution
