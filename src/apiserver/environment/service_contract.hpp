#pragma once
// The environment service's create contract: the request-to-specification
// translation and the create budget, bound to the server's default runtime
// profile. The instance view is left for the caller to set.

#include <optional>

#include "apiserver/environment/environment_service.hpp"
#include "core/runtime_profile.hpp"

namespace qor::apiserver::environment {

CreateContract service_contract(
    std::optional<core::runtime_profile::RuntimeProfile> default_profile);

}  // namespace qor::apiserver::environment
