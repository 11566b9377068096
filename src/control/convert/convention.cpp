#include "control/convert/convention.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/failure_json.hpp"

namespace qor::control::convert {
namespace {

constexpr std::string_view kTrue = "true";

Status plain(StatusCode code, std::string message) {
  return Status{code, std::move(message), {}, {}};
}

// A status whose details are the compact JSON text of `failure`. The writers do
// not fail on these records, but running out of memory must still give a
// status rather than an exception.
template <class Failure>
Status with_details(StatusCode code, std::string message, const Failure& failure,
                    const char* encoding_failed) {
  try {
    return Status{code, std::move(message), core::to_json_text(failure), {}};
  } catch (const std::exception&) {
    // Turned into the status its caller answers and reports.
    return plain(StatusCode::Internal, encoding_failed);
  }
}

}  // namespace

Status status(core::Error error) {
  using Kind = core::Error::Kind;
  switch (error.kind()) {
    case Kind::Invalid:
      return plain(StatusCode::InvalidArgument, error.message());
    case Kind::Conflict:
      return plain(StatusCode::FailedPrecondition, "identity or version conflict");
    case Kind::NoCapacity:
      return plain(StatusCode::ResourceExhausted, "capacity unavailable");
    case Kind::NotFound:
      return plain(StatusCode::NotFound, "environment or node not found");
    case Kind::Unavailable:
      return plain(StatusCode::Unavailable, error.message());
    case Kind::DeadlineExceeded: {
      core::RuntimeFailure failure;
      failure.reason = core::RuntimeFailureReason::DeadlineExceeded;
      failure.message = error.message();
      return with_details(StatusCode::DeadlineExceeded, error.message(), failure,
                          "deadline failure encoding failed");
    }
    case Kind::ResponseTimeout:
      return plain(StatusCode::DeadlineExceeded, error.message());
    case Kind::ProbeFailed:
      return with_details(StatusCode::FailedPrecondition, error.probe_failure().message,
                          error.probe_failure(), "probe failure encoding failed");
    case Kind::BackendFailure: {
      auto out = plain(static_cast<StatusCode>(core::grpc_code(error.code())), error.message());
      out.metadata.append(std::string(kBackendFailureKey), std::string(kTrue));
      return out;
    }
  }
  // Not reached: every kind is handled above.
  return plain(StatusCode::Internal, error.display());
}

std::optional<core::RuntimeFailure> deadline_failure(const Status& status) {
  if (status.code != StatusCode::DeadlineExceeded) return std::nullopt;
  auto failure = core::runtime_failure_from_json(status.details);
  if (!failure || failure->reason != core::RuntimeFailureReason::DeadlineExceeded) {
    return std::nullopt;
  }
  return std::move(*failure);
}

namespace admission {

std::optional<core::scheduling::SchedulingFailure> scheduling_failure(const Status& status) {
  if (status.code != StatusCode::DeadlineExceeded) return std::nullopt;
  if (status.text_value(kSchedulingCancelledKey) != kTrue) return std::nullopt;
  auto failure = core::scheduling_failure_from_json(status.details);
  if (!failure) return std::nullopt;
  return std::move(*failure);
}

}  // namespace admission

}  // namespace qor::control::convert
