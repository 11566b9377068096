/*
 * Turns error values into text, one form for people and one for diagnostics, and maps gRPC status
 * numbers to backend codes. Both forms switch on the stored kind and use just the payload that
 * belongs to it. A probe failure renders itself, and the same text is embedded in either form.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include <array>

#include "json/writer.hpp"

namespace qor::core {

namespace {
// Indexed by the enumerator's value, so the order must match BackendFailureCode. Swapping two
// entries would still compile and mislabel errors, and a dropped entry would leave a null pointer
// at the end.
constexpr std::array<const char*, 16> kBackendCodeNames = {
    "Cancelled",          "Unknown",       "InvalidArgument",  "DeadlineExceeded",
    "NotFound",           "AlreadyExists", "PermissionDenied", "ResourceExhausted",
    "FailedPrecondition", "Aborted",       "OutOfRange",       "Unimplemented",
    "Internal",           "Unavailable",   "DataLoss",         "Unauthenticated",
};

// Tests presence, not value: a std::optional holding 0 prints as Some(0).
std::string optional_diag(const auto& value) {
  if (!value) return "None";
  return fmt::format("Some({})", *value);
}
}  // namespace

const char* diagnostic_name(BackendFailureCode code) {
  return kBackendCodeNames[static_cast<std::size_t>(code)];
}

std::optional<BackendFailureCode> backend_failure_code_from_grpc(std::int32_t code) {
  // The range test comes before the subtraction, since 0 would become -1 and wrap to 255 in the
  // 8-bit enum, far past the name table. Status 14 becomes 13, Unavailable.
  if (code < 1 || code > 16) return std::nullopt;
  return static_cast<BackendFailureCode>(code - 1);
}

std::string quote_debug(std::string_view text) { return json::quote_debug(text); }

namespace probes {
const char* to_string(ProbeFailureKind kind) {
  return kind == ProbeFailureKind::ReadinessTimeout ? "readiness_timeout" : "healthcheck_failed";
}
const char* diagnostic_name(ProbeFailureKind kind) {
  return kind == ProbeFailureKind::ReadinessTimeout ? "ReadinessTimeout" : "HealthcheckFailed";
}
std::string ProbeFailure::diagnostic() const {
  // Doubled braces are fmt's escape for literal ones. The message is quoted so that commas or
  // braces inside it cannot be mistaken for the fields around it.
  return fmt::format(
      "ProbeFailure {{ kind: {}, message: {}, consecutive_failures: {}, exit_code: {}, "
      "http_status: {} }}",
      diagnostic_name(kind), quote_debug(message), consecutive_failures, optional_diag(exit_code),
      optional_diag(http_status));
}
}  // namespace probes

std::string Error::display() const {
  switch (kind_) {
    case Kind::Invalid:
      return "invalid request: " + message_;
    case Kind::Conflict:
      return "request conflicts with existing state";
    case Kind::NoCapacity:
      return "insufficient resources or node admission closed";
    case Kind::NotFound:
      return "record not found";
    case Kind::Unavailable:
      return "dependency unavailable: " + message_;
    case Kind::DeadlineExceeded:
      return "deadline exceeded: " + message_;
    case Kind::ResponseTimeout:
      return "response deadline exceeded: " + message_;
    case Kind::ProbeFailed:
      return "workload probe failed: " + probe_.diagnostic();
    case Kind::BackendFailure:
      // Passed through without a prefix, so the backend's code shows up only in diagnostic().
      return message_;
  }
  return {};
}

std::string Error::diagnostic() const {
  switch (kind_) {
    case Kind::Invalid:
      return "Invalid(" + quote_debug(message_) + ")";
    case Kind::Conflict:
      return "Conflict";
    case Kind::NoCapacity:
      return "NoCapacity";
    case Kind::NotFound:
      return "NotFound";
    case Kind::Unavailable:
      return "Unavailable(" + quote_debug(message_) + ")";
    case Kind::DeadlineExceeded:
      return "DeadlineExceeded(" + quote_debug(message_) + ")";
    case Kind::ResponseTimeout:
      return "ResponseTimeout(" + quote_debug(message_) + ")";
    case Kind::ProbeFailed:
      return "ProbeFailed(" + probe_.diagnostic() + ")";
    case Kind::BackendFailure:
      return fmt::format("BackendFailure {{ code: {}, message: {} }}", diagnostic_name(code_),
                         quote_debug(message_));
  }
  // Reached only if kind_ holds a value outside the enum, as each enumerator returns above.
  return {};
}

}  // namespace qor::core
