#pragma once
// Absolute operation deadlines: Unix milliseconds for other processes, and the
// matching instant of the local monotonic clock for waiting here.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>

namespace qor::base {

// A non-negative span of time as whole seconds plus nanoseconds. It reaches
// further than std::chrono::nanoseconds, so sums on it can be checked instead
// of wrapping.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  constexpr Duration() = default;
  constexpr Duration(std::uint64_t s, std::uint32_t n)
      : secs(s + n / 1'000'000'000u), nanos(n % 1'000'000'000u) {}
  // Negative chrono durations become zero.
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d) {  // NOLINT: implicit on purpose
    if (d <= d.zero()) return;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    secs = static_cast<std::uint64_t>(s.count());
    nanos = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count());
  }

  static constexpr Duration max() { return Duration(UINT64_MAX, 999'999'999u); }
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // Saturates at the largest nanoseconds count.
  std::chrono::nanoseconds to_chrono() const;
  // nullopt on overflow.
  std::optional<Duration> checked_add(Duration other) const;
  Duration saturating_add(Duration other) const;

  constexpr auto operator<=>(const Duration&) const = default;
};

enum class DeadlineError : std::uint8_t { Exceeded, Overflow, ClockBeforeEpoch };

class Deadline {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Fails with Exceeded unless `unix_millis` lies in the future.
  [[nodiscard]] static std::expected<Deadline, DeadlineError> from_unix_millis(
      std::uint64_t unix_millis);
  // Now plus `duration`, truncated to whole milliseconds.
  [[nodiscard]] static std::expected<Deadline, DeadlineError> after(Duration duration);

  std::uint64_t unix_millis() const { return unix_millis_; }
  Instant instant() const { return instant_; }
  // Time left on the monotonic clock; nullopt once the instant is reached.
  std::optional<std::chrono::nanoseconds> remaining() const;

 private:
  Deadline(std::uint64_t unix_millis, Instant instant)
      : unix_millis_(unix_millis), instant_(instant) {}
  std::uint64_t unix_millis_;
  Instant instant_;

  friend class DeadlinePeer;  // tests/base/deadline_peer.hpp
};

// The grace a create call allows for the coordinator's answer: `duration` plus
// 3 seconds, saturating at Duration::max().
Duration create_response_timeout(Duration duration);

}  // namespace qor::base
