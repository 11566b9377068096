#pragma once
// Builds a request context whose deadline is exactly the one given, one
// already passed included.

#include "agent/api/request.hpp"

namespace qor::agent_api::request {

class RequestContextPeer {
 public:
  static RequestContext context_until(RequestContext::clock::time_point deadline) {
    return RequestContext(RequestContext::UntilTag{}, deadline);
  }
};

}  // namespace qor::agent_api::request
