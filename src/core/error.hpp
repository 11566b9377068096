#pragma once
// The one error type of the shared domain model. Every validation rule returns
// it as Invalid with a fixed sentence; operations return the variant that names
// their failure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/probe_failure.hpp"

namespace qor::core {

// A gRPC status a backend reported, passed on unchanged. The wire number is
// position + 1, which is exactly the gRPC status code; there is no OK member.
enum class BackendFailureCode : std::uint8_t {
  Cancelled,
  Unknown,
  InvalidArgument,
  DeadlineExceeded,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  ResourceExhausted,
  FailedPrecondition,
  Aborted,
  OutOfRange,
  Unimplemented,
  Internal,
  Unavailable,
  DataLoss,
  Unauthenticated,
};

const char* diagnostic_name(BackendFailureCode code);
// From a gRPC status code number (1..16); nullopt for 0 and anything else.
std::optional<BackendFailureCode> backend_failure_code_from_grpc(std::int32_t code);
inline std::int32_t grpc_code(BackendFailureCode code) {
  return static_cast<std::int32_t>(code) + 1;
}

class Error {
 public:
  // Variant order is the variant index; used by the diagnostic form only.
  enum class Kind : std::uint8_t {
    Invalid,
    Conflict,
    NoCapacity,
    NotFound,
    Unavailable,
    DeadlineExceeded,
    ResponseTimeout,
    ProbeFailed,
    BackendFailure,
  };

  static Error invalid(std::string message) { return Error(Kind::Invalid, std::move(message)); }
  static Error not_found() { return Error(Kind::NotFound, {}); }
  static Error unavailable(std::string message) {
    return Error(Kind::Unavailable, std::move(message));
  }
  static Error deadline_exceeded(std::string message) {
    return Error(Kind::DeadlineExceeded, std::move(message));
  }
  static Error response_timeout(std::string message) {
    return Error(Kind::ResponseTimeout, std::move(message));
  }
  static Error probe_failed(probes::ProbeFailure failure) {
    Error e(Kind::ProbeFailed, {});
    e.probe_ = std::move(failure);
    return e;
  }

  Kind kind() const { return kind_; }
  // The message payload (Invalid, Unavailable, DeadlineExceeded, ResponseTimeout,
  // BackendFailure); empty for the others.
  const std::string& message() const { return message_; }
  // BackendFailure only.
  BackendFailureCode code() const { return code_; }
  // ProbeFailed only.
  const probes::ProbeFailure& probe_failure() const { return probe_; }

  // The text shown to people, e.g. "invalid request: {message}".
  std::string display() const;
  // The diagnostic form, e.g. Invalid("x") or BackendFailure { code: Unavailable, message: "x" }.
  std::string diagnostic() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  BackendFailureCode code_ = BackendFailureCode::Unknown;
  probes::ProbeFailure probe_;

  // This process answers the Conflict, NoCapacity and BackendFailure kinds
  // (control/convert) but builds none of them; tests build them through
  // tests/core/error_peer.hpp.
  friend class ErrorPeer;
};

template <class T>
using Result = std::expected<T, Error>;

// The quoted form used by diagnostic texts: enclosed in double quotes, with
// \" \\ \t \r \n \0 escapes and other control characters as \u{hex}.
std::string quote_debug(std::string_view text);

}  // namespace qor::core
