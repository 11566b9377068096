#pragma once
// Why a stream to an environment could not be opened, the route resolution
// failures among them included. The answers to them are in responses.hpp.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "ingress/auth/auth_error.hpp"
#include "ingress/routing/resolve_error.hpp"
#include "net/stream/error.hpp"

namespace qor::ingress::pipeline {

using routing::ResolveError;

// A stream-level failure: the byte streams' error, possibly carrying the
// open error that caused it (an IngressOpenError, as its `inner`).
using StreamError = net::stream::StreamError;

struct IngressOpenError {
  struct TenantNotAuthorized {};
  struct Draining {};
  struct RouteChanged {};
  std::variant<ResolveError, auth::AuthError, TenantNotAuthorized, Draining, RouteChanged,
               StreamError>
      error;

  // "route cache is not ready", "tenant is not authorized for this workload",
  // "Relay connection failed: {stream error}", ...
  std::string display() const;
};

}  // namespace qor::ingress::pipeline
