/*
 * Carries out control operations by handing them to the activator the object holds. Operations
 * that can change stored state mark the request's progress as a write before they suspend, while
 * lookups leave it alone. Activation also turns the request's remaining time into a deadline for
 * the activator. Connecting builds the chain from the bottom up (Redis repository, agent state
 * with credentials, activator, control), and the first step that fails ends it with an agent
 * error.
 */
#include "agent/api/local.hpp"

#include <chrono>

#include "agent/core/transport.hpp"
#include "agent/store/error.hpp"
#include "agent/store/redis_store.hpp"
#include "agent/store/state.hpp"

namespace qor::agent_api::local {

namespace asio = boost::asio;
using agent::Error;
using agent::ErrorKind;

asio::awaitable<Result<agent::AgentBinding>> LocalControl::prepare_binding(
    RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
    const activator::Parameters& parameters) {
  // Marked before the call, so a request cut off anywhere inside the activator is already on
  // record as one that may have written.
  context.progress().start_write();
  co_return co_await activator_->prepare_binding(scope, parameters, launch);
}

asio::awaitable<Result<void>> LocalControl::publish(
    RequestContext& context, const std::string& tenant,
    const agent::TemplateVersion& template_version) {
  context.progress().start_write();
  co_return co_await activator_->publish(tenant, template_version);
}

asio::awaitable<Result<agent::TemplateVersion>> LocalControl::template_version(
    RequestContext&, const std::string& tenant, const std::string& name,
    const std::string& version) {
  // A read marks no write, and the request's deadline is not passed on here, so the caller applies
  // it, as ManagedService::template_version does through its context.
  co_return co_await activator_->template_version(tenant, name, version);
}

asio::awaitable<Result<agent::AgentBinding>> LocalControl::binding(RequestContext&,
                                                                   const agent::Scope& scope) {
  co_return co_await activator_->binding(scope);
}

asio::awaitable<Result<activator::BindingPage>> LocalControl::list_bindings(
    RequestContext&, const activator::BindingList& list) {
  co_return co_await activator_->list_bindings(list);
}

asio::awaitable<Result<void>> LocalControl::delete_binding(RequestContext& context,
                                                           const agent::Scope& scope) {
  context.progress().start_write();
  co_return co_await activator_->delete_binding(scope);
}

asio::awaitable<Result<activator::Target>> LocalControl::activate(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation) {
  co_return co_await activate_with_cache(context, scope, expected_generation, false);
}

asio::awaitable<Result<activator::Target>> LocalControl::activate_with_cache(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation, bool bypass_cache) {
  context.progress().start_write();
  // The remaining time is the only cap, as no other deadline is given. If no deadline can be
  // formed, the request ends as Unavailable before the activator is called.
  const auto remaining = context.remaining();
  auto deadline = agent::transport::capped_deadline(std::nullopt, base::Duration(remaining));
  if (!deadline) {
    Result<activator::Target> clock =
        std::unexpected(Error(ErrorKind::Unavailable, deadline.error()));
    co_return clock;
  }
  co_return co_await activator_->activate_with_cache(scope, expected_generation, bypass_cache,
                                                     *deadline);
}

asio::awaitable<Result<std::shared_ptr<LocalControl>>> LocalControl::connect(
    agent::config::EmbeddedActivatorConfig embedded,
    std::shared_ptr<agent::activator::Environment> environment, std::string* detail) {
  using Out = Result<std::shared_ptr<LocalControl>>;
  // The schema check is the only Redis traffic here: the marker is set when
  // missing, and a store of another layout is never written.
  auto repository = co_await agent::store::RedisRepository::connect_with_budget(
      std::move(embedded.redis_url), std::move(embedded.namespace_), std::chrono::seconds(3), 64);
  if (!repository) {
    Out failed = std::unexpected(agent::store::to_agent_error(repository.error()));
    co_return failed;
  }
  // Only this step is given `detail`, so a Redis failure above leaves the caller's string as it
  // was.
  auto state = agent::store::AgentState(
                   std::make_shared<agent::store::RedisRepository>(std::move(*repository)))
                   .with_deployment_credentials(detail);
  if (!state) {
    Out failed = std::unexpected(agent::store::to_agent_error(state.error()));
    co_return failed;
  }
  // The activator takes over the state and the environment. It is held by shared pointer and
  // handed out by activator(), so it can outlive the control.
  auto activator =
      std::make_shared<agent::activator::Activator>(std::move(*state), std::move(environment));
  Out connected = std::make_shared<LocalControl>(std::move(activator));
  co_return connected;
}

}  // namespace qor::agent_api::local
