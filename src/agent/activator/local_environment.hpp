#pragma once
// The environment side of the embedded activator: the API server's own
// environment service, reached in process through `EnvironmentApplication`,
// which the API server implements. Every call is bounded in time; a write
// whose answer is lost is reported as of unknown outcome, and its request id
// (derived from tenant and id) lets a repeat join the first.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "agent/activator/environment.hpp"
#include "agent/core/network.hpp"
#include "base/deadline.hpp"
#include "net/grpc/status_code.hpp"

namespace qor::agent::activator::local_environment {

class EnvironmentApplication {
 public:
  virtual ~EnvironmentApplication() = default;
  // The create answer document, or the mapped status of the service.
  virtual boost::asio::awaitable<EnvironmentResult<nlohmann::json>> create_request(
      std::string tenant, nlohmann::json body, std::string request_id) = 0;
  // The instance document, nullopt when the environment does not exist.
  virtual boost::asio::awaitable<EnvironmentResult<std::optional<nlohmann::json>>> instance(
      std::string tenant, std::string id) = 0;
  // NotFound when the environment does not exist.
  virtual boost::asio::awaitable<EnvironmentStatus> delete_request(std::string tenant,
                                                                   std::string id,
                                                                   nlohmann::json arguments,
                                                                   std::string request_id) = 0;
};

// A status of the environment service as an environment error; `write` tells
// whether the call may have changed something.
EnvironmentError map_status(net::grpc::StatusCode status, bool write);

class LocalEnvironment : public Environment {
 public:
  // Invalid "invalid Environment timeout" for a zero or unrepresentable
  // timeout; the network policy's own refusal when it cannot be converted.
  [[nodiscard]] static EnvironmentResult<std::shared_ptr<LocalEnvironment>> make(
      std::shared_ptr<EnvironmentApplication> application, base::Duration timeout,
      network::SandboxNetworkPolicy network);

  EnvironmentStatus validate_execution(const ExecutionSpec& spec) const override;
  // The create, then a read that confirms the environment exists (the answer
  // may be a stored one of an earlier create): a gone environment is observed
  // as pending. Both calls share the create's time.
  boost::asio::awaitable<EnvironmentResult<EnvironmentObservation>> create(
      const CreateEnvironment& request) override;
  boost::asio::awaitable<EnvironmentResult<std::optional<EnvironmentObservation>>> get(
      std::string tenant, std::string id) override;
  boost::asio::awaitable<EnvironmentResult<EnvironmentObservation>> remove(std::string tenant,
                                                                           std::string id) override;

 private:
  LocalEnvironment(std::shared_ptr<EnvironmentApplication> application, base::Duration timeout,
                   network::SandboxNetworkPolicy network);

  std::shared_ptr<EnvironmentApplication> application_;
  base::Duration timeout_;
  network::SandboxNetworkPolicy network_;
};

}  // namespace qor::agent::activator::local_environment
