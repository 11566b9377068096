/*
 * Turns a resolved route into an authentication policy and applies it. The policy from
 * route_auth_policy feeds both plaintext_refusal and authorize_route, and in those two an empty
 * result means the request may go on.
 */
#include "ingress/pipeline/access_policy.hpp"

namespace qor::ingress::pipeline {

using auth::AuthPolicy;
using config::AccessKind;

RouteAccess route_access(const routing::RouteHandle& handle) {
  return RouteAccess{handle.tenant_id,   handle.access_kind, handle.target.target_port,
                     handle.port_listed, handle.auth_mode,   handle.tunnel_security_mode};
}

AuthPolicy route_auth_policy(const RouteAccess& route, std::optional<std::uint16_t> execd_port) {
  // Comes before the access kind, so a tunnel or published port that admits anonymous callers
  // cannot open the exec daemon to them.
  if (execd_port && route.port == *execd_port) return AuthPolicy::Required;
  switch (route.kind) {
    case AccessKind::Direct:
      return AuthPolicy::Required;
    case AccessKind::Tunnel:
      return route.security_mode == 2 ? AuthPolicy::Required : AuthPolicy::Optional;
    case AccessKind::PortForwarding:
    case AccessKind::Ssh:
      if (!route.port_listed) return AuthPolicy::Required;
      // Only bit 0 counts: mode 3 requires authentication, mode 2 leaves it optional.
      return (route.auth_mode & 1U) != 0 ? AuthPolicy::Required : AuthPolicy::Optional;
  }
  return AuthPolicy::Required;
}

std::optional<Reply> plaintext_refusal(AuthPolicy policy, bool tls) {
  if (policy == AuthPolicy::Required && !tls) return tls_required();
  return std::nullopt;
}

std::optional<IngressOpenError> authorize_route(const RouteAccess& route, AuthPolicy policy,
                                                std::string_view tenant) {
  if (tenant.empty()) {
    if (policy == AuthPolicy::Required) return IngressOpenError{auth::AuthError::missing_token()};
    return std::nullopt;
  }
  // Holds under Optional too: a caller with a tenant must own the environment even where an
  // anonymous one passes.
  if (tenant != route.tenant_id) return IngressOpenError{IngressOpenError::TenantNotAuthorized{}};
  return std::nullopt;
}

}  // namespace qor::ingress::pipeline
