#pragma once
// The context of a control-plane call, what it knows of the client request it
// serves: the request's span (the parent of the call's own span), the
// request's deadline when it has one, and its request id. (The request ids of
// an HTTP request as headers carry them are transport::RequestContext.)
// Passed explicitly down every call path; a background task (the directory
// watches) passes an empty one.

#include <optional>
#include <string>
#include <utility>

#include "base/deadline.hpp"
#include "observability/trace.hpp"

namespace qor::apiserver::common {

struct CallContext {
  observability::trace::SpanContext span;  // invalid: the calls start traces of their own
  std::optional<base::Deadline> deadline;
  std::string request_id;

  // The context of a request served under `span`.
  static CallContext of(const observability::trace::Trace& span, std::string request_id,
                        std::optional<base::Deadline> deadline = std::nullopt) {
    return CallContext{span.context(), deadline, std::move(request_id)};
  }
};

}  // namespace qor::apiserver::common

namespace qor::apiserver {

using common::CallContext;

}  // namespace qor::apiserver
