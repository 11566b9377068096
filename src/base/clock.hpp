#pragma once
// The monotonic clock as the API server's time-bound structures read it. Each
// takes one at construction so that tests can drive time by hand; production
// code uses the default, the process's steady clock.

#include <chrono>
#include <functional>

namespace qor::base {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;

inline MonotonicClock steady_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// Whether `now` plus `span` lies within the clock's range; a span of zero or
// less always does. The one place that adds spans to instants checks here.
template <class Rep, class Period>
bool fits_after(MonotonicInstant now, std::chrono::duration<Rep, Period> span) {
  if (span <= std::chrono::duration<Rep, Period>::zero()) return true;
  const auto room = MonotonicInstant::max() - now;
  // Compare in floating seconds: converting a huge span to nanoseconds first
  // would overflow.
  return std::chrono::duration<long double>(span) < std::chrono::duration<long double>(room);
}

// `now` plus `span`, saturated at the latest representable instant; a span of
// zero or less gives `now`.
template <class Rep, class Period>
MonotonicInstant saturating_after(MonotonicInstant now, std::chrono::duration<Rep, Period> span) {
  if (span <= std::chrono::duration<Rep, Period>::zero()) return now;
  if (!fits_after(now, span)) return MonotonicInstant::max();
  return now + std::chrono::duration_cast<MonotonicInstant::duration>(span);
}

}  // namespace qor::base
