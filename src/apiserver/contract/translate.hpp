#pragma once
// The create contract's entry points: a create body (already parsed JSON)
// from a verified caller becomes the control-plane environment specification,
// or the first failing rule's status (INVALID_ARGUMENT with a fixed sentence;
// UNAUTHENTICATED "verified identity required" for a caller without tenant;
// UNIMPLEMENTED for an unsupported affinity option).
//
// Rules run in one fixed order: default runtime profile, body shape, caller,
// root filesystem, create budget, timeouts, lifecycle, disk, requests, limits,
// affinities, reserved environment keys, restart policy, execution options,
// checkpoint placement, accelerator, names; then the environment additions
// and the runtime profile are applied and the `EnvironmentSpec` assembled.

#include <optional>

#include "apiserver/contract/settings.hpp"
#include "apiserver/contract/status.hpp"
#include "apiserver/contract/timeouts.hpp"
#include "control/messages/caller.hpp"
#include "control/messages/spec.hpp"
#include "core/runtime_profile.hpp"
#include "nlohmann/json_fwd.hpp"

namespace qor::apiserver::contract {

inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::string_view kCheckpointStorageLabel = "QOR_CHECKPOINT_STORAGE";

StatusOr<control::EnvironmentSpec> create_spec_with_environment(
    const nlohmann::json& body, const control::CallerContext& caller,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile,
    const Settings& settings = process_settings());

// What a create endpoint needs of a body: the `EnvironmentSpec` and the budget
// it is created under. Refusals are those of create_spec_with_environment.
struct PreparedCreate {
  control::EnvironmentSpec spec;
  CreateTimeouts timeouts;
};

StatusOr<PreparedCreate> prepare_create(
    const nlohmann::json& body, const control::CallerContext& caller,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile,
    const Settings& settings = process_settings());

// The environment variables every environment gets (the exec daemon's port
// and limits): the nine limits come from the server's own variables when
// set and not blank, else their defaults.
std::map<std::string, std::string> environment_additions(const Settings& settings);

}  // namespace qor::apiserver::contract
