#pragma once
// The instance object: how the management API, the environment service and
// the embedded activator show one environment's owner record.

#include <nlohmann/json_fwd.hpp>

#include "apiserver/common/status.hpp"
#include "control/messages/coordinator.hpp"

namespace qor::apiserver::contract {

// One environment in the instance shape. A deleted environment (state 5)
// is NotFound "instance not found"; a missing record or spec is DataLoss; a
// stored failure that does not convert is its conversion status.
[[nodiscard]] StatusOr<nlohmann::json> instance_view(control::GetEnvironmentResponse environment);

}  // namespace qor::apiserver::contract
