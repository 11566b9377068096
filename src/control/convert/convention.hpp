#pragma once
// How typed failures travel inside gRPC statuses: one writer (a domain error
// into a status) and two readers (a typed deadline failure, a cancelled
// scheduling). The control-plane services follow the same convention, so the
// readers treat their statuses and locally made ones alike.
//
//   code 4  DEADLINE_EXCEEDED   details: runtime failure JSON (a deadline failure),
//                               or scheduling failure JSON when the text entry
//                               "qor-scheduling-cancelled" is "true"
//   code 9  FAILED_PRECONDITION details: probe failure JSON (a failed probe)
//   any     "qor-backend-failure" = "true": code passed through from a backend
//
// Pure functions without state: they neither log nor fail.

#include <optional>
#include <string_view>

#include "control/convert/status.hpp"
#include "core/error.hpp"
#include "core/runtime_failure.hpp"
#include "core/scheduling_failure.hpp"

namespace qor::control::convert {

// Text metadata entries of the convention.
inline constexpr std::string_view kBackendFailureKey = "qor-backend-failure";
inline constexpr std::string_view kSchedulingCancelledKey = "qor-scheduling-cancelled";

// The status of a domain error:
//   Invalid(m)            INVALID_ARGUMENT    m
//   Conflict              FAILED_PRECONDITION "identity or version conflict"
//   NoCapacity            RESOURCE_EXHAUSTED  "capacity unavailable"
//   NotFound              NOT_FOUND           "environment or node not found"
//   Unavailable(m)        UNAVAILABLE         m
//   DeadlineExceeded(m)   DEADLINE_EXCEEDED   m, details
//   {"reason":"DeadlineExceeded","exit_code":null,"message":m} ResponseTimeout(m) DEADLINE_EXCEEDED
//   m ProbeFailed(f)        FAILED_PRECONDITION f.message, details: JSON of f BackendFailure{c, m}
//   the gRPC code of c  m, "qor-backend-failure" = "true"
// JSON details are compact, members in declaration order. An encoding failure
// gives INTERNAL with "deadline failure encoding failed" or "probe failure
// encoding failed".
[[nodiscard]] Status status(core::Error error);

// The typed deadline failure of a DEADLINE_EXCEEDED status: its details read as
// one runtime failure whose reason is DeadlineExceeded. Anything else: nullopt.
std::optional<core::RuntimeFailure> deadline_failure(const Status& status);

namespace admission {

// The scheduling failure of a DEADLINE_EXCEEDED status whose first
// "qor-scheduling-cancelled" value is exactly "true" and whose details read as
// one scheduling failure. Anything else: nullopt.
std::optional<core::scheduling::SchedulingFailure> scheduling_failure(const Status& status);

}  // namespace admission

}  // namespace qor::control::convert
