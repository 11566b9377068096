/*
 * Binds the default runtime profile to the create translation once, so that the create path can
 * call the stored functions with just the request and its caller.
 */
#include "apiserver/environment/service_contract.hpp"

#include <memory>

#include "apiserver/contract/timeouts.hpp"
#include "apiserver/contract/translate.hpp"

namespace qor::apiserver::environment {

CreateContract service_contract(
    std::optional<core::runtime_profile::RuntimeProfile> default_profile) {
  // Shared by the copies the service makes of the function objects.
  auto profile = std::make_shared<const std::optional<core::runtime_profile::RuntimeProfile>>(
      std::move(default_profile));
  CreateContract bound;
  // The shared pointer is never null; when the server has no default profile, the translation
  // receives an empty optional.
  bound.create_spec = [profile](const nlohmann::json& request,
                                const control::CallerContext& caller) {
    return contract::create_spec_with_environment(request, caller, *profile);
  };
  bound.create_timeouts = [](const nlohmann::json& request) {
    return contract::create_timeouts(request);
  };
  return bound;
}

}  // namespace qor::apiserver::environment
