#pragma once
// Wire scheduling policy to the validated domain policy, as the node directory
// needs it. A stand-in until the protocol layer's conversion is available; it
// fails on the same inputs (unnamed enumeration values, failed validation) but
// its messages are not the final texts, and the node directory drops them.

#include "core/scheduling.hpp"
#include "protocol/control.hpp"

namespace qor::apiserver::detail {

core::Result<core::scheduling::SchedulingPolicy> to_domain_policy(
    const protocol::control::SchedulingPolicy& wire);

}  // namespace qor::apiserver::detail
