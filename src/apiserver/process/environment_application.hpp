#pragma once
// The environment service as the embedded activator's environment
// application: the in-memory create, instance and delete documents of the
// activator's local environment, answered by this process's own environment
// service for the given tenant (never as administrator), with the service's
// statuses mapped into the activator's environment errors.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "agent/activator/local_environment.hpp"
#include "agent/config/agent_config.hpp"
#include "apiserver/environment/environment_service.hpp"

namespace qor::apiserver::process {

using agent::activator::EnvironmentResult;
using agent::activator::EnvironmentStatus;

class ServiceApplication final
    : public agent::activator::local_environment::EnvironmentApplication {
 public:
  explicit ServiceApplication(std::shared_ptr<environment::EnvironmentService> service)
      : service_(std::move(service)) {}

  // The service's idempotent create under (tenant, request id). A successful
  // answer whose environment is already gone again (a stored answer of an
  // earlier create) is handed back, but the service forgets it, so that the
  // next create with that request id creates the environment anew.
  boost::asio::awaitable<EnvironmentResult<nlohmann::json>> create_request(
      std::string tenant, nlohmann::json body, std::string request_id) override;
  // The instance document; nothing for an unknown, deleted or foreign one.
  boost::asio::awaitable<EnvironmentResult<std::optional<nlohmann::json>>> instance(
      std::string tenant, std::string id) override;
  // The lifecycle executor's delete; NotFound when the service knows no such
  // environment.
  boost::asio::awaitable<EnvironmentStatus> delete_request(std::string tenant, std::string id,
                                                           nlohmann::json arguments,
                                                           std::string request_id) override;

 private:
  std::shared_ptr<environment::EnvironmentService> service_;
};

// How long each call of the embedded activator into the service may take.
inline constexpr std::chrono::seconds kEmbeddedEnvironmentTimeout{60};

// The embedded activator's environment over the service, when the agent
// configuration has an embedded section: its "sandbox_network" policy (read
// with the file) converted once. Nothing without that section; the
// conversion's text when the policy is refused.
std::expected<std::shared_ptr<agent::activator::Environment>, std::string> embedded_environment(
    std::shared_ptr<environment::EnvironmentService> service,
    const agent::config::AgentConfig& config);

}  // namespace qor::apiserver::process
