/*
 * Builds the error for an environment that is not running and renders each kind of error as text.
 */
#include "ingress/routing/resolve_error.hpp"

#include <fmt/format.h>

namespace qor::ingress::routing {

ResolveError ResolveError::environment_status(const RouteInfo& route) {
  // Sets the kind and text, leaving the numeric fields at zero until the lines below copy them.
  // The route's `kind` lands in `type`, since `kind` here is the error's own variant.
  ResolveError e{Kind::EnvironmentStatus, route.msg};
  e.code = route.code;
  e.err_code = route.err_code;
  e.exit_code = route.exit_code;
  e.type = route.kind;
  return e;
}

std::string ResolveError::display() const {
  switch (kind) {
    case Kind::NotReady:
      return "route cache is not ready";
    case Kind::NotFound:
      return "environment route not found";
    case Kind::EnvironmentStatus:
      return fmt::format(
          "environment instance is not connectable: code={}, msg={}, err_code={}, exit_code={}, "
          "type={}",
          code, text, err_code, exit_code, type);
    case Kind::MissingEndpoint:
      return "route does not contain a complete gateway endpoint";
    case Kind::Unavailable:
      return "route point-get is temporarily unavailable: " + text;
    case Kind::Resuming:
      return "environment readiness remains pending; business request was not forwarded";
    case Kind::ResumeRejected:
      return "environment cannot resume: " + text;
  }
  // Reached only if `kind` holds a value outside the enumerators, as each case above returns.
  return {};
}

}  // namespace qor::ingress::routing
