#include "ingress/routing/resolve_error.hpp"

#include <fmt/format.h>

namespace qor::ingress::routing {

ResolveError ResolveError::environment_status(const RouteInfo& route) {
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
  return {};
}

#if defined(QOR_TEST_SEAMS)
std::string debug(const ResolveError& error) {
  switch (error.kind) {
    case ResolveError::Kind::NotReady:
      return "NotReady";
    case ResolveError::Kind::NotFound:
      return "NotFound";
    case ResolveError::Kind::EnvironmentStatus:
      return fmt::format(
          "EnvironmentStatus {{ code: {}, msg: {:?}, err_code: {}, exit_code: {}, type: {} }}",
          error.code, error.text, error.err_code, error.exit_code, error.type);
    case ResolveError::Kind::MissingEndpoint:
      return "MissingEndpoint";
    case ResolveError::Kind::Unavailable:
      return fmt::format("Unavailable({:?})", error.text);
    case ResolveError::Kind::Resuming:
      return "Resuming";
    case ResolveError::Kind::ResumeRejected:
      return fmt::format("ResumeRejected({:?})", error.text);
  }
  return {};
}
#endif

}  // namespace qor::ingress::routing
