#pragma once
// Builds the errors this process answers but never builds itself: Conflict,
// NoCapacity and BackendFailure.

#include <string>
#include <utility>

#include "core/error.hpp"

namespace qor::core {

class ErrorPeer {
 public:
  static Error conflict() { return Error(Error::Kind::Conflict, {}); }
  static Error no_capacity() { return Error(Error::Kind::NoCapacity, {}); }
  static Error backend_failure(BackendFailureCode code, std::string message) {
    Error e(Error::Kind::BackendFailure, std::move(message));
    e.code_ = code;
    return e;
  }
};

}  // namespace qor::core
