#pragma once
// Who may reach a port of an environment. Decided from the resolved route
// before the route is prepared (a paused environment woken) or a stream is
// opened, so that a refused caller never wakes an environment.
//
// Rules, by access kind:
//   direct                  always authenticated;
//   tunnel                  authenticated when the route's tunnel security mode is 2;
//   port forwarding, ssh    authenticated when the port is listed with an auth mode whose
//                           lowest bit is set, and always when the route does not list
//                           the port at all: an unpublished port is never anonymous;
//   the exec daemon's port  always authenticated, whatever the kind.
// An authenticated caller must own the environment (same tenant).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/auth/authenticator.hpp"
#include "ingress/config/access_kind.hpp"
#include "ingress/pipeline/open_error.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/routing/resolver.hpp"

namespace qor::ingress::pipeline {

// What the access rule reads of a resolved route.
struct RouteAccess {
  std::string tenant_id;  // the tenant that owns the environment
  config::AccessKind kind = config::AccessKind::Direct;
  std::uint16_t port = 0;          // the target port
  bool port_listed = false;        // the route publishes the port among its forwarded ports
  std::uint8_t auth_mode = 0;      // the listed port's auth mode; bit 0: authentication
  std::uint8_t security_mode = 0;  // the route's tunnel security mode (0, 1 or 2)
};

// What the rule reads of a resolved route handle.
RouteAccess route_access(const routing::RouteHandle& handle);

// Whether the caller must present a credential to reach this route's port.
// `execd_port` is the exec daemon's port when environment-file access is configured.
auth::AuthPolicy route_auth_policy(const RouteAccess& route,
                                   std::optional<std::uint16_t> execd_port);

// On the plaintext listener a required credential cannot be accepted: 426.
std::optional<Reply> plaintext_refusal(auth::AuthPolicy policy, bool tls);

// After authentication with `policy`, before the route is prepared: a
// required access without a tenant is refused as missing credentials, and a
// tenant that does not own the environment is not authorized.
std::optional<IngressOpenError> authorize_route(const RouteAccess& route, auth::AuthPolicy policy,
                                                std::string_view tenant);

}  // namespace qor::ingress::pipeline
