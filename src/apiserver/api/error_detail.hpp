#pragma once
// The machine-readable detail of every error answer of the management API:
// what kind of failure, whether to retry, what is known of the call's effect,
// the ids that correlate it, and the typed failure the control plane attached.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "control/convert/status.hpp"
#include "core/probe_failure.hpp"
#include "core/scheduling_failure.hpp"
#include "error/vocabulary.hpp"

namespace qor::apiserver::api {

// Code, retry directive and outcome of one failure.
struct Classification {
  error::ErrorCode code;
  error::RetryDirective retry;
  error::OperationOutcome outcome;
  bool operator==(const Classification&) const = default;
};

// The plain status-code table, for a status without typed failure data.
// `uncertain` chooses between the definite and the uncertain reading of
// CANCELLED, UNKNOWN, INTERNAL and UNAVAILABLE, and is the outcome of
// DEADLINE_EXCEEDED.
Classification map_status(net::grpc::StatusCode code, error::OperationOutcome uncertain);

struct ErrorDetail {
  error::ErrorCode code;
  error::RetryDirective retry;
  error::OperationOutcome outcome;
  // Views of the caller's text: a detail is written at once and does not
  // outlive the request.
  std::string_view request_id;
  std::optional<std::string_view> operation_id;
  std::optional<std::string_view> environment_id;
  std::optional<core::probes::ProbeFailure> probe_failure;
  std::optional<core::scheduling::SchedulingFailure> scheduling_failure;

  // Derives the detail from a failure status; never fails. Callers whose call
  // may have changed stored state pass Unknown as `uncertain_outcome`, callers
  // whose call cannot have changed anything pass NotStarted.
  static ErrorDetail from_status(const control::convert::Status& status,
                                 std::string_view request_id,
                                 std::optional<std::string_view> operation_id,
                                 std::optional<std::string_view> environment_id,
                                 error::OperationOutcome uncertain_outcome);

  // The JSON object value: members in ascending key order, absent ones left
  // out (never null).
  nlohmann::json to_json() const;
  // The same object as compact JSON text (the bytes `to_json` dumps to),
  // appended to `out` without building the tree.
  void append_json(std::string& out) const;
};

}  // namespace qor::apiserver::api
