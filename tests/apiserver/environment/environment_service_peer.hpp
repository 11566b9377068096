#pragma once
// Reads how many create keys are in flight or cached, and the claims.

#include <cstddef>
#include <mutex>

#include "apiserver/environment/environment_service.hpp"

namespace qor::apiserver::environment {

class EnvironmentServicePeer {
 public:
  static std::size_t active_count(const EnvironmentService& service) {
    std::lock_guard lock(service.replays_mutex_);
    return service.active_.size();
  }
  static std::size_t completed_count(const EnvironmentService& service) {
    std::lock_guard lock(service.replays_mutex_);
    return service.completed_.size();
  }
  static std::size_t claim_count(const EnvironmentService& service) {
    std::lock_guard lock(service.claims_mutex_);
    return service.claims_.size();
  }
};

}  // namespace qor::apiserver::environment
