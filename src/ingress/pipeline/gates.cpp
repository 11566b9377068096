/*
 * Decides whether a request may go on, before it is served. A gate that refuses hands back the
 * finished reply for the client; one that accepts gives the identity, the tenant or no reply at
 * all. authorize_handle builds on authorize_access and stores the caller's tenant in the route
 * handle, where wake_refusal looks for it, so authorization has to run before the wake check.
 */
#include "ingress/pipeline/gates.hpp"

#include <boost/beast/http/message.hpp>

namespace qor::ingress::pipeline {

using auth::AuthPolicy;

// Callers get the counters by position, so this order must not change without them. Each is loaded
// separately and they may not belong to one instant.
std::array<std::uint64_t, 6> CommandWatchMetrics::snapshot() const {
  return {connections.load(std::memory_order_relaxed),
          subscriptions.load(std::memory_order_relaxed),
          environments.load(std::memory_order_relaxed),
          reconnects.load(std::memory_order_relaxed),
          auth_failures.load(std::memory_order_relaxed),
          downstream_streams.load(std::memory_order_relaxed)};
}

boost::asio::awaitable<Gate> authenticate_command_watch(
    const auth::IngressAuthenticator& authenticator, const RequestHead& head,
    const auth::AuthenticatedIdentity* attached, CommandWatchMetrics& metrics) {
  auth::AuthResult identity = co_await authenticator.authenticate_request_identity_with_policy(
      head, attached, AuthPolicy::Required);
  if (!identity) {
    metrics.auth_failures.fetch_add(1, std::memory_order_relaxed);
    Gate refused = std::unexpected(auth_error_response(identity.error()));
    co_return refused;
  }
  Gate accepted = std::move(*identity);
  co_return accepted;
}

boost::asio::awaitable<Gate> authenticate_managed(const auth::IngressAuthenticator& authenticator,
                                                  const RequestHead& head,
                                                  const auth::AuthenticatedIdentity* attached) {
  auth::AuthResult identity = co_await authenticator.authenticate_request_identity_with_policy(
      head, attached, AuthPolicy::Required);
  // Answers with the error's own status and text, where the command watch uses auth_error_response
  // and also counts the failure.
  if (!identity) {
    const auto& error = identity.error();
    Gate refused = std::unexpected(response_text(error.http_status(), error.display()));
    co_return refused;
  }
  // An identity can pass authentication and still name no tenant; a managed request needs one.
  if (identity->tenant_id.empty()) {
    Gate refused = std::unexpected(response_text(401, "tenant authentication required"));
    co_return refused;
  }
  Gate accepted = std::move(*identity);
  co_return accepted;
}

boost::asio::awaitable<std::expected<std::string, Reply>> authorize_access(
    const auth::IngressAuthenticator& authenticator, const RequestHead& head,
    const auth::AuthenticatedIdentity* attached, const RouteAccess& route,
    std::optional<std::uint16_t> execd_port, bool tls) {
  using Result = std::expected<std::string, Reply>;
  const AuthPolicy policy = route_auth_policy(route, execd_port);
  // Checked before any credentials are looked at, so a refused plaintext request never reaches the
  // authenticator.
  if (auto refusal = plaintext_refusal(policy, tls)) {
    Result refused = std::unexpected(std::move(*refusal));
    co_return refused;
  }
  std::string tenant;
  // A plaintext request that gets this far is not authenticated: its tenant stays empty, and
  // authorize_route decides with that.
  if (tls) {
    std::expected<std::string, auth::AuthError> authenticated =
        co_await authenticator.authenticate_request_with_policy(head, attached, policy);
    if (!authenticated) {
      Result refused = std::unexpected(auth_error_response(authenticated.error()));
      co_return refused;
    }
    tenant = std::move(*authenticated);
  }
  if (auto error = authorize_route(route, policy, tenant)) {
    Result refused = std::unexpected(error_response(std::move(*error)));
    co_return refused;
  }
  Result allowed = std::move(tenant);
  co_return allowed;
}

boost::asio::awaitable<std::optional<Reply>> authorize_handle(
    const auth::IngressAuthenticator& authenticator, const RequestHead& head,
    const auth::AuthenticatedIdentity* attached, routing::RouteHandle& handle,
    std::optional<std::uint16_t> execd_port, bool tls) {
  std::expected<std::string, Reply> tenant = co_await authorize_access(
      authenticator, head, attached, route_access(handle), execd_port, tls);
  std::optional<Reply> refused;
  // On a refusal the handle keeps the tenant it had.
  if (!tenant) {
    refused = std::move(tenant.error());
    co_return refused;
  }
  // Cleared rather than left alone, so that a tenant already in the handle is not taken for this
  // caller's.
  if (tenant->empty()) {
    handle.caller_tenant_id.reset();
  } else {
    handle.caller_tenant_id = std::move(*tenant);
  }
  co_return refused;
}

std::optional<Reply> wake_refusal(const routing::RouteHandle& handle) {
  if (!handle.needs_wake) return std::nullopt;
  // An empty tenant counts as none: the wake needs a known caller, even where the route itself let
  // an anonymous one through.
  if (handle.caller_tenant_id && !handle.caller_tenant_id->empty()) return std::nullopt;
  return auth_error_response(auth::AuthError::missing_token());
}

}  // namespace qor::ingress::pipeline
