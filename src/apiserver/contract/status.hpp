#pragma once
// How the create contract reports a refusal: a gRPC-style status with a code
// (almost always INVALID_ARGUMENT) and one fixed English sentence, without
// details or metadata. The first failing rule ends a translation.

#include <string>

#include "apiserver/common/status.hpp"
#include "core/error.hpp"

namespace qor::apiserver::contract {

// INVALID_ARGUMENT with `message`.
inline Status invalid(std::string message) {
  return make_status(StatusCode::InvalidArgument, std::move(message));
}

// A domain validator's refusal passed on: INVALID_ARGUMENT with the error's
// display text ("invalid request: " followed by the rule's sentence).
inline Status refused(const core::Error& error) { return invalid(error.display()); }

}  // namespace qor::apiserver::contract
