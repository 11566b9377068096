#pragma once
// Reads the count of connection permits held.

#include <cstdint>
#include <mutex>

#include "async/accept.hpp"

namespace qor::async {

class ConnectionPermitsPeer {
 public:
  static std::uint64_t held(const ConnectionPermits& permits) {
    std::lock_guard lock(permits.mutex_);
    return permits.held_;
  }
};

}  // namespace qor::async
