/*
 * Classifies a failed Status into an error code, a retry directive and an outcome, and writes them
 * as JSON. from_status first looks for specific evidence carried by the status (a deadline,
 * scheduling, backend or probe failure) and falls back to map_status, which sees only the code.
 * The detail then leaves as text through append_json or as a tree through to_json, so a new member
 * has to be added to both.
 */
#include "apiserver/api/error_detail.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/quoted.hpp"
#include "control/convert/convention.hpp"
#include "core/failure_json.hpp"
#include "json/writer.hpp"

namespace qor::apiserver::api {

using error::ErrorCode;
using error::OperationOutcome;
using error::RetryDirective;
using net::grpc::StatusCode;

// `uncertain` is the outcome to claim when the code alone does not tell whether the operation took
// effect. Internal with NotStarted gives Internal and AfterBackoff; with Unknown it gives
// OutcomeUnknown and SameOperation, so that a write which may have happened is not reported as
// never started.
Classification map_status(StatusCode code, OperationOutcome uncertain) {
  const bool definite = uncertain == OperationOutcome::NotStarted;
  switch (code) {
    case StatusCode::Cancelled:
    case StatusCode::Unknown:
    case StatusCode::Internal:
      if (!definite) {
        return {ErrorCode::OutcomeUnknown, RetryDirective::SameOperation,
                OperationOutcome::Unknown};
      }
      return {ErrorCode::Internal, RetryDirective::AfterBackoff, OperationOutcome::NotStarted};
    case StatusCode::InvalidArgument:
    case StatusCode::OutOfRange:
      return {ErrorCode::InvalidArgument, RetryDirective::Never, OperationOutcome::NotStarted};
    case StatusCode::DeadlineExceeded:
      // The caller's outcome passes through here, but the code and the retry directive stay the
      // same for reads and writes.
      return {ErrorCode::DeadlineExceeded, RetryDirective::SameOperation, uncertain};
    case StatusCode::NotFound:
      return {ErrorCode::NotFound, RetryDirective::Never, OperationOutcome::Terminal};
    case StatusCode::AlreadyExists:
    case StatusCode::FailedPrecondition:
    case StatusCode::Aborted:
      return {ErrorCode::Conflict, RetryDirective::Never, OperationOutcome::NotStarted};
    case StatusCode::PermissionDenied:
      return {ErrorCode::PermissionDenied, RetryDirective::Never, OperationOutcome::NotStarted};
    case StatusCode::ResourceExhausted:
      return {ErrorCode::ResourceExhausted, RetryDirective::AfterBackoff,
              OperationOutcome::NotStarted};
    case StatusCode::Unimplemented:
      return {ErrorCode::Unsupported, RetryDirective::Never, OperationOutcome::NotStarted};
    case StatusCode::Unavailable:
      if (!definite) {
        return {ErrorCode::OutcomeUnknown, RetryDirective::SameOperation,
                OperationOutcome::Unknown};
      }
      return {ErrorCode::Unavailable, RetryDirective::AfterBackoff, OperationOutcome::NotStarted};
    case StatusCode::DataLoss:
      return {ErrorCode::DataLoss, RetryDirective::Never, OperationOutcome::Terminal};
    case StatusCode::Unauthenticated:
      return {ErrorCode::Unauthenticated, RetryDirective::Never, OperationOutcome::NotStarted};
    case StatusCode::Ok:
      break;
  }
  // OK as a failure, and anything unexpected: an internal failure.
  return {ErrorCode::Internal, RetryDirective::AfterBackoff, OperationOutcome::NotStarted};
}

ErrorDetail ErrorDetail::from_status(const control::convert::Status& status,
                                     std::string_view request_id,
                                     std::optional<std::string_view> operation_id,
                                     std::optional<std::string_view> environment_id,
                                     OperationOutcome uncertain_outcome) {
  std::optional<core::probes::ProbeFailure> probe;
  // Details that do not parse as a probe failure are no error here: probe stays empty and the
  // other evidence decides.
  if (!status.details.empty()) {
    if (auto parsed = core::probe_failure_from_json(status.details)) probe = std::move(*parsed);
  }
  auto scheduling = control::convert::admission::scheduling_failure(status);
  const bool deadline = control::convert::deadline_failure(status).has_value();

  Classification c{};
  // The order of these tests matters, since one status can carry several kinds of evidence. A
  // deadline failure wins, and scheduling then only decides whether the outcome is NotStarted or
  // Terminal.
  if (deadline) {
    c = {ErrorCode::DeadlineExceeded, RetryDirective::Never,
         scheduling ? OperationOutcome::NotStarted : OperationOutcome::Terminal};
  } else if (scheduling) {
    c = {ErrorCode::DeadlineExceeded, RetryDirective::Never, OperationOutcome::NotStarted};
  } else if (status.code == StatusCode::ResourceExhausted &&
             status.text_value(control::convert::kBackendFailureKey) == std::string_view("true")) {
    // Only the exact text "true" under the key leads here. Otherwise ResourceExhausted, unless a
    // probe failure is present, reaches map_status and is answered with AfterBackoff and
    // NotStarted instead of Never and Terminal.
    c = {ErrorCode::ResourceExhausted, RetryDirective::Never, OperationOutcome::Terminal};
  } else if (probe) {
    c = {ErrorCode::Unavailable, RetryDirective::Never, OperationOutcome::Terminal};
  } else {
    c = map_status(status.code, uncertain_outcome);
  }
  // The probe and scheduling failures are attached even when another branch chose the
  // classification. c.code can also differ from what status.code suggests: an Internal status with
  // a probe failure reads Unavailable here, while http_status still gives 500. The ids are handed
  // on as views, so their text must outlive the detail.
  return ErrorDetail{c.code,       c.retry,        c.outcome,        request_id,
                     operation_id, environment_id, std::move(probe), std::move(scheduling)};
}

void ErrorDetail::append_json(std::string& out) const {
  // Members in ascending byte order of their keys, as the tree keeps them.
  // "code" always comes first, so every other member's text starts with
  // its comma: each key goes out as one piece.
  auto text = [&](std::string_view key, std::string_view value) {
    out.append(key);
    json::append_string_lossy(out, value);
  };
  // The names of the code, outcome and retry values are plain identifiers:
  // nothing in them to escape or check.
  auto name = [&](std::string_view key, std::string_view value) {
    out.append(key);
    base::append_quoted(out, value);
  };
  auto dumped = [&](std::string_view key, const nlohmann::json& value) {
    out.append(key);
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // This piece also opens the object, so it has to be written first and without condition. The
  // optional members below are left out when empty, not written as null.
  name("{\"code\":", error::to_string(code));
  if (environment_id) text(",\"environmentId\":", *environment_id);
  if (operation_id) text(",\"operationId\":", *operation_id);
  name(",\"outcome\":", error::to_string(outcome));
  if (probe_failure) dumped(",\"probeFailure\":", core::to_json_value(*probe_failure));
  text(",\"requestId\":", request_id);
  name(",\"retry\":", error::to_string(retry));
  if (scheduling_failure) {
    dumped(",\"schedulingFailure\":", core::to_json_value(*scheduling_failure));
  }
  out.push_back('}');
}

// The order of these calls does not affect the output, because nlohmann::json keeps object keys
// sorted by default; append_json has to keep that order by hand.
nlohmann::json ErrorDetail::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  error::write_member(out, "code", code);
  error::write_member(out, "retry", retry);
  error::write_member(out, "outcome", outcome);
  error::write_member(out, "requestId", request_id);
  error::write_member(out, "operationId", operation_id);
  error::write_member(out, "environmentId", environment_id);
  error::write_member(out, "probeFailure", probe_failure);
  error::write_member(out, "schedulingFailure", scheduling_failure);
  return out;
}

}  // namespace qor::apiserver::api
