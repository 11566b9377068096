#pragma once
// The clocks as time-bound structures read them: the monotonic clock for
// spans and expiries measured here, the wall clock for Unix times that other
// processes wrote (token and session expiries). Each is a function value
// taken at construction so that tests can drive time by hand; production
// code uses the defaults, the process's steady and system clocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <ratio>
#include <type_traits>

namespace qor::base {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;

inline MonotonicClock steady_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

using WallInstant = std::chrono::system_clock::time_point;
using WallClock = std::function<WallInstant()>;

inline WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Whole seconds since the Unix epoch, rounded down (negative before it).
inline std::int64_t unix_seconds(WallInstant at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}
// Whole milliseconds since the Unix epoch, rounded down (negative before it).
inline std::int64_t unix_millis(WallInstant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}
// The instant `seconds` after the Unix epoch.
inline WallInstant wall_instant_of_unix_seconds(std::int64_t seconds) {
  return WallInstant(std::chrono::seconds(seconds));
}

// Whether `now` plus `span` lies within the clock's range; a span of zero or
// less always does. The one place that adds spans to instants checks here.
template <class Rep, class Period>
bool fits_after(MonotonicInstant now, std::chrono::duration<Rep, Period> span) {
  if (span <= std::chrono::duration<Rep, Period>::zero()) return true;
  const auto room = MonotonicInstant::max() - now;
  using Ticks = std::ratio_divide<Period, MonotonicInstant::period>;
  if constexpr (std::is_integral_v<Rep> && std::is_signed_v<Rep> &&
                sizeof(Rep) <= sizeof(std::int64_t) && Ticks::den == 1) {
    // Whole clock ticks per unit of the span: compare in integers, first the
    // whole units the room holds (a division, which cannot overflow), then
    // the span in ticks, which fits once it is no more than those. A kept
    // connection arms deadlines per request, and the floating path below
    // costs tens of nanoseconds.
    const std::int64_t count = span.count();
    if (count > room.count() / Ticks::num) return false;
    return count * Ticks::num < room.count();
  } else {
    // Compare in floating seconds: converting a huge span to nanoseconds
    // first would overflow.
    return std::chrono::duration<long double>(span) < std::chrono::duration<long double>(room);
  }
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
