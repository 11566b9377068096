#pragma once
// What a control-plane call knows of the client request it serves: the
// request's span (the parent of the call's own span), the request's deadline
// when it has one, and its request id. Passed explicitly down every call path;
// a background task (the directory watches) passes an empty one.

#include <optional>
#include <string>
#include <utility>

#include "base/deadline.hpp"
#include "observability/trace.hpp"

namespace qor::apiserver::common {

struct RequestContext {
  observability::trace::SpanContext span;  // invalid: the calls start traces of their own
  std::optional<base::Deadline> deadline;
  std::string request_id;

  // The context of a request served under `span`.
  static RequestContext of(const observability::trace::Trace& span, std::string request_id,
                           std::optional<base::Deadline> deadline = std::nullopt) {
    return RequestContext{span.context(), deadline, std::move(request_id)};
  }
};

}  // namespace qor::apiserver::common

namespace qor::apiserver {

using common::RequestContext;

}  // namespace qor::apiserver
