#pragma once
// How the API server passes failures around: as gRPC statuses (code, message,
// typed-failure details, metadata), the call layer's own type. Statuses raised
// inside the API server carry a code and a fixed message only.
//
// The vocabulary every part of the API server speaks; it is named in
// qor::apiserver as well, so each folder's namespace uses it unqualified.

#include <expected>
#include <string>

#include "control/convert/status.hpp"

namespace qor::apiserver::common {

using control::convert::Status;
using net::grpc::StatusCode;

// A status with a code and a message, without details or metadata.
[[nodiscard]] inline Status make_status(StatusCode code, std::string message) {
  return Status(code, std::move(message));
}

template <class T>
using StatusOr = std::expected<T, Status>;

}  // namespace qor::apiserver::common

namespace qor::apiserver {

using common::make_status;
using common::Status;
using common::StatusCode;
using common::StatusOr;

}  // namespace qor::apiserver
