#pragma once
// The authentication steps of the router and of the environment handlers
// that need no connection of their own: the command-watch acceptance, the
// managed-access gate, and the access check in front of an environment port
// (run after the route is resolved and before it is prepared, so a refused
// caller never wakes an environment).

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ingress/auth/authenticator.hpp"
#include "ingress/pipeline/access_policy.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/responses.hpp"

namespace qor::ingress::pipeline {

// The six command-watch counters shown on the metrics page.
struct CommandWatchMetrics {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> subscriptions{0};
  std::atomic<std::uint64_t> environments{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> auth_failures{0};
  std::atomic<std::uint64_t> downstream_streams{0};

  // In page order.
  std::array<std::uint64_t, 6> snapshot() const;
};

using Gate = std::expected<auth::AuthenticatedIdentity, Reply>;

// Command watch, after the handshake checks: a required credential; a
// failure counts one auth failure and is answered with its status and text.
// An empty tenant is not refused here.
boost::asio::awaitable<Gate> authenticate_command_watch(
    const auth::IngressAuthenticator& authenticator, const RequestHead& head,
    const auth::AuthenticatedIdentity* attached, CommandWatchMetrics& metrics);

// Managed access, after the listener and configuration checks: a required
// credential whose tenant is not empty ("tenant authentication required").
// The caller attaches the identity to the request.
boost::asio::awaitable<Gate> authenticate_managed(const auth::IngressAuthenticator& authenticator,
                                                  const RequestHead& head,
                                                  const auth::AuthenticatedIdentity* attached);

// In front of an environment port: the route's access rule, the plaintext
// refusal, authentication with the rule's policy on the TLS listener (none on
// the plaintext listener), and the tenant check. Gives the caller's tenant
// (empty for an anonymous access the rule allows) or the answer.
boost::asio::awaitable<std::expected<std::string, Reply>> authorize_access(
    const auth::IngressAuthenticator& authenticator, const RequestHead& head,
    const auth::AuthenticatedIdentity* attached, const RouteAccess& route,
    std::optional<std::uint16_t> execd_port, bool tls);

// `authorize_access` for a resolved handle; on success the handle carries
// the caller's tenant (`caller_tenant_id`, left empty for an anonymous access
// the rule allows), on whose behalf a dormant environment may be woken.
boost::asio::awaitable<std::optional<Reply>> authorize_handle(
    const auth::IngressAuthenticator& authenticator, const RequestHead& head,
    const auth::AuthenticatedIdentity* attached, routing::RouteHandle& handle,
    std::optional<std::uint16_t> execd_port, bool tls);

// A dormant environment is woken only on behalf of an authenticated caller:
// an anonymous caller of a handle that needs a wake gets the answer that asks
// for credentials (the environment exists, so "not found" would mislead).
std::optional<Reply> wake_refusal(const routing::RouteHandle& handle);

}  // namespace qor::ingress::pipeline
