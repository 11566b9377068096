#include "apiserver/failure_status.hpp"

#include <cstdint>

namespace qor::apiserver::detail {

namespace control = protocol::control;

std::optional<Status> failed_record_status(const control::RuntimeFailure& failure) {
  const auto reason = static_cast<std::int32_t>(failure.reason);
  if (reason < 1 || reason > 5) {
    return make_status(StatusCode::InvalidArgument, "invalid runtime failure reason");
  }
  const bool probe_reason = failure.reason == control::RuntimeFailureReason::ProbeFailed;
  if (failure.probe_failure.has_value() != probe_reason) {
    return make_status(StatusCode::InvalidArgument,
                       "runtime probe failure metadata does not match reason");
  }
  // Typed details are written by the protocol layer's status writer once it is
  // wired in; until then these statuses carry code and message only.
  if (failure.reason == control::RuntimeFailureReason::DeadlineExceeded) {
    return make_status(StatusCode::DeadlineExceeded, failure.message);
  }
  if (failure.probe_failure) {
    return make_status(StatusCode::FailedPrecondition, failure.probe_failure->message);
  }
  return std::nullopt;
}

}  // namespace qor::apiserver::detail
