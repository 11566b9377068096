#pragma once
// What a create answers when it meets an environment that already exists:
// whether the existing specification satisfies the requested one, the answer
// built from the existing record, and the create's reading of an owner-lookup
// refusal. Pure functions; no state, no remote calls.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "apiserver/common/status.hpp"
#include "control/messages/environment.hpp"

namespace qor::apiserver::environment {

// Whole-spec equality, except for a snapshot restore (requested snapshot_id
// set), where only the identity, the snapshot and what the request names must
// agree with the existing environment.
bool matches_spec(const control::EnvironmentSpec& requested,
                  const control::EnvironmentSpec& existing);

// The create answer from an existing record: {"environmentId", "requestId",
// "status": "running"} (plus "tunnel" when `request` has "tunnel": {"enabled":
// true}) for a running environment, otherwise the status that explains why
// there is none. `request` is the create body as parsed JSON.
[[nodiscard]] StatusOr<nlohmann::json> existing_running_response(
    const control::EnvironmentSpec& requested, const nlohmann::json& request,
    std::string_view request_id, const control::EnvironmentRecord& record);

// PERMISSION_DENIED from the owner lookup means the name is taken by another
// tenant: ALREADY_EXISTS "environment name is already owned by another tenant".
// Every other status passes unchanged.
[[nodiscard]] Status map_create_owner_error(Status status);

}  // namespace qor::apiserver::environment
