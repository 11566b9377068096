#pragma once
// A monotonic clock that moves only when a test says so.

#include <chrono>
#include <memory>

#include "base/clock.hpp"

namespace qor::base::testing {

class ManualClock {
 public:
  ManualClock() : now_(std::make_shared<MonotonicInstant>(std::chrono::hours(1000))) {}

  MonotonicInstant now() const { return *now_; }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> span) {
    *now_ += std::chrono::duration_cast<MonotonicInstant::duration>(span);
  }
  // A clock for the type under test; it follows this one.
  MonotonicClock clock() const {
    return [now = now_] { return *now; };
  }

 private:
  std::shared_ptr<MonotonicInstant> now_;
};

}  // namespace qor::base::testing
