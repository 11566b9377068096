#pragma once
// The conversions speak the call layer's status and metadata types: a typed
// failure becomes a status, and a status read back into a typed failure, with
// no copy between layers.

#include "net/grpc/status.hpp"
#include "net/grpc/status_code.hpp"

namespace qor::control::convert {

using ::qor::net::grpc::is_binary_key;
using ::qor::net::grpc::Metadata;
using ::qor::net::grpc::Status;
using ::qor::net::grpc::StatusCode;

}  // namespace qor::control::convert
