#include "apiserver/process/environment_application.hpp"

#include "apiserver/contract/instance.hpp"

namespace qor::apiserver::process {

namespace asio = boost::asio;
using agent::activator::EnvironmentError;
using agent::activator::local_environment::map_status;
using net::grpc::StatusCode;

namespace {

// The instance view of an owner record, nothing when the record reads as
// deleted; a failure of the view as a read error.
EnvironmentResult<std::optional<nlohmann::json>> view_of(
    const std::optional<control::GetEnvironmentResponse>& owner) {
  std::optional<nlohmann::json> none;
  if (!owner) return none;
  auto view = contract::instance_view(*owner);
  if (!view) {
    if (view.error().code == StatusCode::NotFound) return none;
    return std::unexpected(map_status(view.error().code, false));
  }
  return std::optional<nlohmann::json>(std::move(*view));
}

}  // namespace

asio::awaitable<EnvironmentResult<nlohmann::json>> ServiceApplication::create_request(
    std::string tenant, nlohmann::json body, std::string request_id) {
  control::CallerContext caller;
  caller.tenant_id = tenant;
  // The in-process caller (the embedded activator) serves no client request
  // of this process: the create's calls start traces of their own.
  CallContext context;
  context.request_id = request_id;
  auto answer = co_await service_->create_request(std::move(context), std::move(body), request_id,
                                                  std::move(caller));
  if (!answer) co_return std::unexpected(map_status(answer.error().code, true));

  // A stored answer outlives its environment (an idle deletion, an operator's
  // delete): confirm that the environment is still there.
  const auto id = answer->find("environmentId");
  if (id != answer->end() && id->is_string()) {
    auto owner = co_await service_->inspect(tenant, id->get<std::string>());
    if (owner) {
      auto seen = view_of(*owner);
      if (seen && !*seen) service_->forget_created(tenant, request_id);
    }
  }
  nlohmann::json created = std::move(*answer);
  co_return created;
}

asio::awaitable<EnvironmentResult<std::optional<nlohmann::json>>> ServiceApplication::instance(
    std::string tenant, std::string id) {
  auto owner = co_await service_->inspect(std::move(tenant), std::move(id));
  if (!owner) co_return std::unexpected(map_status(owner.error().code, false));
  co_return view_of(*owner);
}

asio::awaitable<EnvironmentStatus> ServiceApplication::delete_request(std::string tenant,
                                                                      std::string id,
                                                                      nlohmann::json arguments,
                                                                      std::string request_id) {
  control::CallerContext caller;
  caller.tenant_id = std::move(tenant);
  auto result = co_await service_->execute(std::move(caller), std::move(id), std::move(request_id),
                                           control::OperationKind::Delete, std::move(arguments));
  if (result) {
    EnvironmentStatus done;
    co_return done;
  }
  if (result.error().code == StatusCode::NotFound) {
    co_return std::unexpected(EnvironmentError::not_found());
  }
  co_return std::unexpected(map_status(result.error().code, true));
}

std::expected<std::shared_ptr<agent::activator::Environment>, std::string> embedded_environment(
    std::shared_ptr<environment::EnvironmentService> service,
    const agent::config::AgentConfig& config) {
  using Out = std::expected<std::shared_ptr<agent::activator::Environment>, std::string>;
  if (!config.embedded) return Out(nullptr);
  auto environment = agent::activator::local_environment::LocalEnvironment::make(
      std::make_shared<ServiceApplication>(std::move(service)),
      base::Duration(kEmbeddedEnvironmentTimeout), config.embedded->sandbox_network);
  if (!environment) return std::unexpected(environment.error().display());
  return Out(std::move(*environment));
}

}  // namespace qor::apiserver::process
