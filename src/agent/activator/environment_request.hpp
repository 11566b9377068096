#pragma once
// The documents exchanged with the API server's own environment service:
// the create request with its network and readiness-probe sections, the
// deterministic request ids of writes, and the reading of create answers and
// instance documents back into observations. All documents are JSON trees.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/activator/environment.hpp"
#include "agent/core/network.hpp"
#include "base/deadline.hpp"

namespace qor::agent::activator::environment_request {

// 1 to 512 bytes, not "." or "..", no C0/C1 control, "/" or "\"; else
// Invalid "invalid Environment identity".
[[nodiscard]] EnvironmentStatus validate_identity(std::string_view text);
// The spec's own rules, image process inheritance, reserved env keys, and
// resources the API server can represent.
[[nodiscard]] EnvironmentStatus validate_execution(const ExecutionSpec& spec);
// The create request document.
[[nodiscard]] EnvironmentResult<nlohmann::json> create_input(
    const CreateEnvironment& request, base::Duration timeout,
    const network::SandboxNetworkPolicy& policy);
// The "network" section: default deny with the policy's rules.
[[nodiscard]] EnvironmentResult<nlohmann::json> network_input(
    const network::SandboxNetworkPolicy& policy);
// The "readinessProbe" section.
[[nodiscard]] EnvironmentResult<nlohmann::json> readiness_probe_input(
    const probes::ReadinessProbe& probe);
// "activator-" kind "-" sha256hex(["tenant","id"]).
[[nodiscard]] EnvironmentResult<std::string> operation_id(std::string_view kind,
                                                          std::string_view tenant,
                                                          std::string_view id);
// A create answer naming the id and "running", else OutcomeUnknown.
[[nodiscard]] EnvironmentResult<EnvironmentObservation> created(std::string_view tenant,
                                                                std::string_view id,
                                                                const nlohmann::json& response);
// An instance document as an observation.
[[nodiscard]] EnvironmentResult<EnvironmentObservation> observed(std::string_view tenant,
                                                                 std::string_view id,
                                                                 const nlohmann::json& instance);
// Ready exactly when Running.
EnvironmentObservation observation(std::string_view tenant, std::string_view id,
                                   EnvironmentState state);

// Whole seconds of a timeout, at least 1 (create and delete arguments).
std::uint64_t whole_seconds_at_least_one(base::Duration timeout);

}  // namespace qor::agent::activator::environment_request
