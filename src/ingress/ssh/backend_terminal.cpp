#include "ingress/ssh/backend_terminal.hpp"

#include <utility>
#include <variant>

#include "agent/api/managed.hpp"
#include "agent/api/target.hpp"
#include "ingress/agent/agent_api.hpp"
#include "ingress/config/access_kind.hpp"
#include "ingress/routing/processing_deadline.hpp"
#include "ingress/server/ingress.hpp"
#include "ingress/upstream/sessions.hpp"
#include "observability/log.hpp"

namespace qor::ingress::ssh {

namespace asio = boost::asio;
using ::qor::agent_api::request::RequestContext;

namespace {

using StreamResult = std::expected<std::unique_ptr<upstream::IngressStream>, Error>;

}  // namespace

void warn_any_tenant_grants(const Settings& settings) {
  for (const auto& [fingerprint, tenant] : settings.inline_grants.entries()) {
    if (tenant == kAnyTenant)
      QOR_WARN(kLogTarget, "SSH instance grant of tenant 0 reaches every tenant",
               {"fingerprint", fingerprint});
  }
}

std::optional<std::string> notice(const SessionTarget& target) {
  const auto* binding = std::get_if<BindingSessionTarget>(&target.form);
  if (binding == nullptr) return std::nullopt;
  const auto& scope = binding->scope;
  const std::string urn =
      ::qor::agent_api::target::to_string(::qor::agent_api::target::BindingTarget{
          scope.template_name, scope.version, scope.binding_id});
  return "AgentBinding ID: " + scope.binding_id + "\r\nAgentBinding URN: " + urn + "\r\n";
}

Error to_error(const BackendFailure& failure) {
  switch (failure.kind) {
    case BackendFailure::Kind::Forbidden:
      return Error::forbidden();
    case BackendFailure::Kind::Io:
      return Error::io(failure.text);
    case BackendFailure::Kind::Target:
      return Error::target(failure.text);
    case BackendFailure::Kind::Protocol:
      break;
  }
  return Error::protocol(failure.text);
}

asio::awaitable<StreamResult> connect(const SessionTarget& target, const ChannelWriter& user,
                                      const server::Ingress& ingress,
                                      const agent::AgentApi* agent_api, RequestContext& context) {
  if (auto text = notice(target)) {
    auto written = co_await user.write(std::move(*text));
    if (!written) co_return StreamResult(std::unexpected(std::move(written.error())));
  }

  std::string environment;
  std::uint16_t port = 22;
  std::string tenant;
  bool any_tenant = false;
  if (const auto* binding = std::get_if<BindingSessionTarget>(&target.form)) {
    if (agent_api == nullptr) co_return StreamResult(std::unexpected(Error::forbidden()));
    auto resolved = co_await agent_api->managed().resolve(
        context, binding->scope, ::qor::agent::Protocol::Ssh, binding->port);
    if (!resolved)
      co_return StreamResult(std::unexpected(Error::target(resolved.error().display())));
    environment = resolved->target.binding.environment_id;
    port = resolved->port;
    tenant = binding->scope.tenant;
  } else {
    const auto& instance = std::get<InstanceTarget>(target.form);
    environment = instance.instance_id;
    port = instance.port;
    tenant = instance.tenant;
    any_tenant = instance.tenant == kAnyTenant;
  }

  auto route = co_await ingress.resolve_route(target.session_id(), environment, port,
                                              config::AccessKind::Ssh);
  if (!route) co_return StreamResult(std::unexpected(Error::target(route.error().display())));
  if (!any_tenant && (route->tenant_id.empty() || route->tenant_id != tenant))
    co_return StreamResult(std::unexpected(Error::forbidden()));
  // A dormant environment is woken on the session tenant's behalf, under
  // the terminal deadline.
  route->caller_tenant_id = tenant;
  route->deadline = routing::ProcessingDeadline(context.deadline());

  auto stream = co_await ingress.open_authorized_stream_with_activity(std::move(*route),
                                                                      relay::ActivityClass::Active);
  if (!stream) co_return StreamResult(std::unexpected(Error::io(stream.error().display())));
  co_return StreamResult(std::make_unique<upstream::IngressStream>(std::move(*stream)));
}

asio::awaitable<std::expected<std::unique_ptr<BackendSession>, Error>> terminal(
    const SessionTarget& target, const ChannelWriter& user, const server::Ingress& ingress,
    const agent::AgentApi* agent_api, RequestContext& context, const Settings& settings,
    const PtyRequest& pty) {
  using Result = std::expected<std::unique_ptr<BackendSession>, Error>;
  auto stream = co_await connect(target, user, ingress, agent_api, context);
  if (!stream) co_return Result(std::unexpected(std::move(stream.error())));

  BackendParams params;
  params.user = settings.backend_user;
  params.key = settings.backend_key;
  params.pins = settings.backend_host_keys;
  params.term = pty.term;
  params.columns = pty.col_width;
  params.rows = pty.row_height;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(context.remaining());
  params.setup_timeout = std::max(left + std::chrono::seconds(1), std::chrono::seconds(1));
  params.route_cancelled = (*stream)->route_cancelled();
  auto opened = co_await BackendSession::open(std::move(*stream), std::move(params));
  if (!opened) co_return Result(std::unexpected(to_error(opened.error())));
  co_return Result(std::move(*opened));
}

}  // namespace qor::ingress::ssh
