#pragma once
// Takes a permit without waiting and reads the permits left.

#include <cstddef>

#include "net/redis/admission.hpp"

namespace qor::net::redis {

class AdmissionPeer {
 public:
  // A permit now, or an empty Permit.
  static Admission::Permit try_acquire(Admission& gate) { return gate.try_acquire_now(); }
  static std::size_t available(const Admission& gate) { return gate.available_now(); }
};

}  // namespace qor::net::redis
