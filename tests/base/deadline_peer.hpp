#pragma once
// Builds deadlines the public constructors refuse: any pair of wall-clock and
// monotonic values, whether or not they agree or have passed.

#include <cstdint>

#include "base/deadline.hpp"

namespace qor::base {

class DeadlinePeer {
 public:
  static Deadline from_parts(std::uint64_t unix_millis, Deadline::Instant instant) {
    return Deadline(unix_millis, instant);
  }
};

}  // namespace qor::base
