/*
 * Packs the two translations a create needs, to its EnvironmentSpec and to its timeouts, into one
 * pair of function objects. The first holds on to the default profile passed in here, the second
 * depends on the request alone.
 */
#include "apiserver/contract/service_contract.hpp"

#include <memory>

#include "apiserver/contract/timeouts.hpp"
#include "apiserver/contract/translate.hpp"

namespace qor::apiserver::contract {

environment_service::CreateContract service_contract(
    std::optional<core::runtime_profile::RuntimeProfile> default_profile) {
  // Shared by the copies the service makes of the function objects.
  auto profile = std::make_shared<const std::optional<core::runtime_profile::RuntimeProfile>>(
      std::move(default_profile));
  environment_service::CreateContract bound;
  bound.create_spec = [profile](const nlohmann::json& request,
                                const control::CallerContext& caller) {
    return create_spec_with_environment(request, caller, *profile);
  };
  bound.create_timeouts =
      [](const nlohmann::json& request) -> StatusOr<environment_service::CreateTimeouts> {
    // The contract and the service each have their own timeouts type, so a good result is copied
    // across field by field, create first.
    auto timeouts = create_timeouts(request);
    if (!timeouts) return std::unexpected(std::move(timeouts.error()));
    return environment_service::CreateTimeouts{timeouts->create_seconds,
                                               timeouts->schedule_seconds};
  };
  return bound;
}

}  // namespace qor::apiserver::contract
