/*
 * Takes a session target to a logged-in terminal on the SSH server of its environment. `terminal`
 * drives the work: it awaits `connect` for a byte stream, then moves that stream into
 * `BackendSession::open` with the configured login and the user's PTY size. `connect` works in
 * strict order (notice, target lookup, route, tenant check, wake, stream) and returns at the first
 * failure, so no stream is opened before the tenant check has passed. Nothing is kept between
 * calls; the request context carries the one deadline that both the wake and the backend set-up
 * timeout are derived from.
 */
#include "ingress/ssh/backend_terminal.hpp"

#include <utility>
#include <variant>

#include "agent/api/managed.hpp"
#include "agent/api/target.hpp"
#include "ingress/agent/agent_api.hpp"
#include "ingress/config/access_kind.hpp"
#include "ingress/routing/processing_deadline.hpp"
#include "ingress/services/sessions.hpp"
#include "ingress/services/streams.hpp"
#include "observability/log.hpp"

namespace qor::ingress::ssh {

namespace asio = boost::asio;
using ::qor::agent_api::request::RequestContext;

namespace {

using StreamResult = std::expected<std::unique_ptr<net::stream::ByteStream>, Error>;

}  // namespace

// Only logs, once per matching entry; the grants stay in force. `connect` skips its route tenant
// comparison for an instance target that carries the same `kAnyTenant` value.
void warn_any_tenant_grants(const Settings& settings) {
  for (const auto& [fingerprint, tenant] : settings.inline_grants.entries()) {
    if (tenant == kAnyTenant)
      QOR_WARN(kLogTarget, "SSH instance grant of tenant 0 reaches every tenant",
               {"fingerprint", fingerprint});
  }
}

// Yields nothing for an instance target, so `connect` then writes nothing. Lines end in CR LF
// because a terminal in raw mode does not return to the first column on a bare LF.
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
    // Leaves the switch to share the final return, which also gives a value outside the
    // enumerators a defined result.
    case BackendFailure::Kind::Protocol:
      break;
  }
  return Error::protocol(failure.text);
}

asio::awaitable<StreamResult> connect(const SessionTarget& target, const ChannelWriter& user,
                                      const services::EnvironmentStreams& streams,
                                      const agent::AgentApi* agent_api, RequestContext& context) {
  // Written before any lookup, so the user has the binding's identifiers even when a later step
  // fails. A failed write ends the attempt before any backend work.
  if (auto text = notice(target)) {
    auto written = co_await user.write(std::move(*text));
    if (!written) co_return StreamResult(std::unexpected(std::move(written.error())));
  }

  std::string environment;
  std::uint16_t port = 22;
  std::string tenant;
  // Only the instance branch can set this; a binding is held to the tenant of its scope whatever
  // that value is.
  bool any_tenant = false;
  if (const auto* binding = std::get_if<BindingSessionTarget>(&target.form)) {
    // A binding names no environment itself, so without the agent API there is nothing to connect
    // to. Instance targets do not need the API.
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

  auto route = co_await streams.resolve_route(target.session_id(), environment, port,
                                              config::AccessKind::Ssh);
  if (!route) co_return StreamResult(std::unexpected(Error::target(route.error().display())));
  // For tenant "a", a route of tenant "b" or of no tenant is refused. The separate empty test
  // matters when the session's tenant is empty too: the two would otherwise compare equal and
  // pass.
  if (!any_tenant && (route->tenant_id.empty() || route->tenant_id != tenant))
    co_return StreamResult(std::unexpected(Error::forbidden()));
  // A dormant environment is woken as for any request through the ingress:
  // on the session tenant's behalf, under the terminal deadline, and the
  // stream is opened on the route it comes back with (the route of a paused
  // environment changes because it wakes; that is no route change).
  route->caller_tenant_id = tenant;
  route->deadline = routing::ProcessingDeadline(context.deadline());
  std::string checked_tenant = any_tenant ? std::string() : tenant;
  auto preparing = streams.prepare_route(std::move(*route), std::move(checked_tenant));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    // Both conditions are needed for a timeout: a `Resuming` failure with time left, or another
    // failure after the deadline, goes on to the Io errors below.
    const auto* resolve = std::get_if<routing::ResolveError>(&prepared.error().error);
    // The wake ran out of the terminal deadline: the deadline's outcome.
    if (resolve != nullptr && resolve->kind == routing::ResolveError::Kind::Resuming &&
        RequestContext::clock::now() >= context.deadline())
      co_return StreamResult(std::unexpected(Error::timeout()));
    // The tenant was checked on the route resolved above: a refusal here
    // means the woken route is authorised differently, a failure of the
    // stream's opening like any other.
    if (std::holds_alternative<pipeline::IngressOpenError::TenantNotAuthorized>(
            prepared.error().error))
      co_return StreamResult(
          std::unexpected(Error::io("route authorization changed while opening the stream")));
    co_return StreamResult(std::unexpected(Error::io(prepared.error().display())));
  }

  auto opening = streams.open_authorized_stream(std::move(*prepared));
  auto stream = co_await std::move(opening);
  if (!stream) co_return StreamResult(std::unexpected(Error::io(stream.error().display())));
  co_return StreamResult(std::make_unique<services::IngressStream>(std::move(*stream)));
}

asio::awaitable<std::expected<std::unique_ptr<BackendSession>, Error>> terminal(
    const SessionTarget& target, const ChannelWriter& user,
    const services::EnvironmentStreams& streams, const agent::AgentApi* agent_api,
    RequestContext& context, const Settings& settings, const PtyRequest& pty,
    std::shared_ptr<ThreadGroup> threads) {
  using Result = std::expected<std::unique_ptr<BackendSession>, Error>;
  auto stream = co_await connect(target, user, streams, agent_api, context);
  if (!stream) co_return Result(std::unexpected(std::move(stream.error())));

  BackendParams params;
  params.user = settings.backend_user;
  params.key = settings.backend_key;
  params.pins = settings.backend_host_keys;
  params.term = pty.term;
  params.columns = pty.col_width;
  params.rows = pty.row_height;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(context.remaining());
  // The cast drops fractions, so the added second keeps libssh's wait from ending before the
  // deadline: 4.7 s left becomes 4, then 5. The lower bound covers a deadline already passed: -3 s
  // gives -2, raised to 1.
  params.setup_timeout = std::max(left + std::chrono::seconds(1), std::chrono::seconds(1));
  params.threads = std::move(threads);
  // The stream is given away here, so after a failure another attempt has to start from `connect`.
  auto opened = co_await BackendSession::open(std::move(*stream), std::move(params));
  if (!opened) co_return Result(std::unexpected(to_error(opened.error())));
  co_return Result(std::move(*opened));
}

}  // namespace qor::ingress::ssh
