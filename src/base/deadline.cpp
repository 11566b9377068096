/*
 * Ties a Unix time in milliseconds to an instant of the steady clock, and does the checked
 * arithmetic on spans that this needs. A relative deadline is first turned into Unix milliseconds
 * and then takes the same path as an absolute one, so both numbers in a Deadline describe the same
 * moment. Once it is built, the time left is measured on the steady clock alone, so later changes
 * to the wall clock do not move it.
 */
#include "base/deadline.hpp"

#include <time.h>

#include <limits>

namespace qor::base {
namespace {

// `__extension__` keeps pedantic builds from warning about a type outside ISO C++.
__extension__ typedef __int128 i128;

constexpr std::uint32_t kNanosPerSec = 1'000'000'000u;

// Wall clock as signed (seconds, nanoseconds since the epoch); nanoseconds are
// normalised to [0, 1e9).
struct WallReading {
  std::int64_t secs;
  std::int64_t nanos;
};

WallReading read_wall_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto max_ns = std::numeric_limits<std::int64_t>::max();
  // Checked before multiplying: the limit is 9,223,372,036 seconds, and at exactly that count the
  // next check still bounds the nanoseconds.
  if (secs > static_cast<std::uint64_t>(max_ns / kNanosPerSec))
    return std::chrono::nanoseconds(max_ns);
  const auto base = static_cast<std::int64_t>(secs) * kNanosPerSec;
  if (base > max_ns - nanos) return std::chrono::nanoseconds(max_ns);
  return std::chrono::nanoseconds(base + nanos);
}

std::optional<Duration> Duration::checked_add(Duration other) const {
  std::uint64_t s = 0;
  if (__builtin_add_overflow(secs, other.secs, &s)) return std::nullopt;
  // With both parts below 1e9 the sum fits 32 bits and needs one carry at most: 1.7 s plus 2.6 s
  // gives 1,300,000,000 here, then 4 s and 300,000,000 ns.
  std::uint32_t n = nanos + other.nanos;
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    if (__builtin_add_overflow(s, std::uint64_t{1}, &s)) return std::nullopt;
  }
  Duration d;
  d.secs = s;
  d.nanos = n;
  return d;
}

Duration Duration::saturating_add(Duration other) const {
  return checked_add(other).value_or(Duration::max());
}

std::expected<Deadline, DeadlineError> Deadline::from_unix_millis(std::uint64_t unix_millis) {
  const WallReading now = read_wall_clock();
  if (now.secs < 0) return std::unexpected(DeadlineError::ClockBeforeEpoch);
  // Read right after the wall clock, since the two readings are treated as one moment; a delay
  // between them makes the instant later by as much.
  const auto steady_now = std::chrono::steady_clock::now();

  // target - now, exactly to the nanosecond, in 128-bit arithmetic.
  const i128 target_ns = static_cast<i128>(unix_millis / 1000) * kNanosPerSec +
                         static_cast<i128>(unix_millis % 1000) * 1'000'000;
  const i128 now_ns = static_cast<i128>(now.secs) * kNanosPerSec + now.nanos;
  // Signed, so a past target shows as zero or less. Its nanoseconds can exceed 64 bits, hence the
  // wide type.
  const i128 diff = target_ns - now_ns;
  if (diff <= 0) return std::unexpected(DeadlineError::Exceeded);

  const i128 steady_ns = steady_now.time_since_epoch().count();
  const i128 sum = steady_ns + diff;
  // A target beyond the steady clock's 64-bit nanoseconds is an error, not clamped.
  if (sum > std::numeric_limits<std::int64_t>::max())
    return std::unexpected(DeadlineError::Overflow);
  const Instant instant{std::chrono::nanoseconds(static_cast<std::int64_t>(sum))};
  return Deadline(unix_millis, instant);
}

std::expected<Deadline, DeadlineError> Deadline::after(Duration duration) {
  const WallReading now = read_wall_clock();
  if (now.secs < 0) return std::unexpected(DeadlineError::ClockBeforeEpoch);
  Duration wall;
  wall.secs = static_cast<std::uint64_t>(now.secs);
  wall.nanos = static_cast<std::uint32_t>(now.nanos);
  const auto sum = wall.checked_add(duration);
  if (!sum) return std::unexpected(DeadlineError::Overflow);
  // Dropping the part below a millisecond can put the target in the past: at 10.0002 s, a span of
  // 0.0005 s becomes 10,000 ms, and the call returns Exceeded.
  std::uint64_t millis = 0;
  if (__builtin_mul_overflow(sum->secs, std::uint64_t{1000}, &millis) ||
      __builtin_add_overflow(millis, std::uint64_t{sum->nanos / 1'000'000u}, &millis)) {
    return std::unexpected(DeadlineError::Overflow);
  }
  return from_unix_millis(millis);
}

std::optional<std::chrono::nanoseconds> Deadline::remaining() const {
  const auto now = std::chrono::steady_clock::now();
  // Equality counts as expired, so a returned span is above zero.
  if (instant_ <= now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(instant_ - now);
}

Duration create_response_timeout(Duration duration) {
  return duration.saturating_add(Duration(3, 0));
}

}  // namespace qor::base
