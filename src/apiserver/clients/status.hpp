#pragma once
// How the API server passes failures around: as gRPC statuses (code, message,
// typed-failure details, metadata), the call layer's own type. Statuses raised
// inside the API server carry a code and a fixed message only.

#include <expected>
#include <string>

#include "control/convert/status.hpp"

namespace qor::apiserver {

using control::convert::Status;
using net::grpc::StatusCode;

// A status with a code and a message, without details or metadata.
[[nodiscard]] inline Status make_status(StatusCode code, std::string message) {
  return Status(code, std::move(message));
}

template <class T>
using StatusOr = std::expected<T, Status>;

}  // namespace qor::apiserver
