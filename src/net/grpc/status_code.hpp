#pragma once
// The 17 gRPC status codes, shared by the call layer and the status conventions.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::net::grpc {

// Numbered as gRPC numbers them on the wire.
enum class StatusCode : std::uint8_t {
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

// The canonical upper-case name, e.g. "DEADLINE_EXCEEDED".
constexpr std::string_view to_string(StatusCode code) {
  constexpr std::array<std::string_view, 17> kNames = {
      "OK",
      "CANCELLED",
      "UNKNOWN",
      "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED",
      "NOT_FOUND",
      "ALREADY_EXISTS",
      "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION",
      "ABORTED",
      "OUT_OF_RANGE",
      "UNIMPLEMENTED",
      "INTERNAL",
      "UNAVAILABLE",
      "DATA_LOSS",
      "UNAUTHENTICATED",
  };
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : std::string_view("UNKNOWN");
}

// The code of a gRPC status number; nullopt outside 0..16.
constexpr std::optional<StatusCode> status_code_from_number(std::int64_t number) {
  if (number < 0 || number > 16) return std::nullopt;
  return static_cast<StatusCode>(number);
}

constexpr std::int32_t number(StatusCode code) { return static_cast<std::int32_t>(code); }

}  // namespace qor::net::grpc
