#pragma once
// The gRPC status as the API server passes failures around: a code, a message,
// typed-failure details (bytes) and metadata. Statuses raised inside the API
// server carry a code and a fixed message only.
//
// A plain value type kept here until the shared status type of the protocol
// layer is available; the member names follow that type so the switch is an
// alias.

#include <cstdint>
#include <expected>
#include <map>
#include <string>

namespace qor::apiserver {

// The standard gRPC status codes, with their wire numbers.
enum class StatusCode : std::int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  std::string details;                               // raw bytes
  std::multimap<std::string, std::string> metadata;  // "-bin" keys hold raw bytes

  bool operator==(const Status&) const = default;
};

// A status with a code and a message, without details or metadata.
inline Status make_status(StatusCode code, std::string message) {
  return Status{code, std::move(message), {}, {}};
}

template <class T>
using StatusOr = std::expected<T, Status>;

}  // namespace qor::apiserver
