#include "agent/api/process_activator.hpp"

#include <chrono>

#include "agent/store/error.hpp"
#include "agent/store/redis_store.hpp"
#include "agent/store/state.hpp"

namespace qor::agent_api::local {

namespace asio = boost::asio;
namespace environment = agent::activator;
using agent::Error;
using agent::ErrorKind;

agent::store::Repository& ProcessActivator::repository() {
  return *activator_->state().repository();
}

asio::awaitable<Result<agent::TemplateVersion>> ProcessActivator::template_version(
    const std::string& tenant, const std::string& name, const std::string& version) {
  co_return co_await activator_->template_version(tenant, name, version);
}

asio::awaitable<Result<agent::AgentBinding>> ProcessActivator::binding(const agent::Scope& scope) {
  co_return co_await activator_->binding(scope);
}

asio::awaitable<void> ProcessActivator::invalidate(const agent::Scope& scope) {
  co_await activator_->invalidate(scope);
}

asio::awaitable<Result<activator::Target>> ProcessActivator::activate_with_cache(
    const agent::Scope& scope, const std::optional<std::string>& expected_generation,
    bool bypass_cache, std::uint64_t deadline_ms) {
  co_return co_await activator_->activate_with_cache(scope, expected_generation, bypass_cache,
                                                     deadline_ms);
}

asio::awaitable<Result<agent::AgentBinding>> ProcessActivator::prepare_binding(
    const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
    const activator::Parameters& parameters) {
  co_return co_await activator_->prepare_binding(scope, parameters, launch);
}

asio::awaitable<Status> ProcessActivator::validate_template_execution(
    const agent::TemplateVersion& template_version) {
  auto spec = environment::ExecutionSpec::from_template(template_version);
  // Template mounts may name binding parameters; each binding's rendering is
  // checked when it is prepared.
  spec.mounts.clear();
  auto checked = activator_->environment()->validate_execution(spec);
  if (!checked) {
    Status refused = std::unexpected(checked.error().to_agent_error());
    co_return refused;
  }
  co_return Status{};
}

asio::awaitable<Result<EnvironmentDeletion>> ProcessActivator::delete_environment(
    const agent::AgentBinding& binding) {
  auto removed =
      co_await activator_->environment()->remove(binding.scope.tenant, binding.environment_id);
  if (!removed) {
    if (removed.error().kind() == environment::EnvironmentError::Kind::NotFound) {
      co_return EnvironmentDeletion::Gone;
    }
    Result<EnvironmentDeletion> failed = std::unexpected(removed.error().to_agent_error());
    co_return failed;
  }
  if (auto ok = environment::Activator::validate_observation(binding, *removed); !ok) {
    Result<EnvironmentDeletion> mismatch = std::unexpected(std::move(ok.error()));
    co_return mismatch;
  }
  co_return removed->state == environment::EnvironmentState::Deleted
      ? EnvironmentDeletion::Deleted
      : EnvironmentDeletion::NotDeleted;
}

asio::awaitable<Result<std::shared_ptr<LocalControl>>> LocalControl::connect(
    agent::config::EmbeddedActivatorConfig embedded,
    std::shared_ptr<agent::activator::Environment> environment) {
  using Out = Result<std::shared_ptr<LocalControl>>;
  // The schema check is the only Redis traffic here: the marker is set when
  // missing, and a store of another layout is never written.
  auto repository = co_await agent::store::RedisRepository::connect_with_budget(
      std::move(embedded.redis_url), std::move(embedded.namespace_), std::chrono::seconds(3), 64);
  if (!repository) {
    Out failed = std::unexpected(agent::store::to_agent_error(repository.error()));
    co_return failed;
  }
  auto state =
      agent::store::AgentState(std::make_shared<agent::store::RedisRepository>(std::move(*repository)))
          .with_deployment_credentials();
  if (!state) {
    Out failed = std::unexpected(agent::store::to_agent_error(state.error()));
    co_return failed;
  }
  auto activator =
      std::make_shared<agent::activator::Activator>(std::move(*state), std::move(environment));
  Out connected = std::make_shared<LocalControl>(
      std::make_shared<ProcessActivator>(std::move(activator)));
  co_return connected;
}

}  // namespace qor::agent_api::local
