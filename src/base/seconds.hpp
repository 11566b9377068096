#pragma once
// Configured spans come as unsigned whole seconds (up to 2^64-1); the clocks
// here count signed nanoseconds. Converting at the configuration boundary,
// saturating, keeps every later sum and comparison in range.

#include <chrono>
#include <cstdint>

namespace qor::base {

// The longest span this system waits for or keeps anything: the whole seconds
// that std::chrono::nanoseconds can hold (about 292 years). A span in seconds
// up to this bound compares with nanosecond spans without overflowing.
inline constexpr std::chrono::seconds kLongestSpan =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());

// `secs` as a typed span, capped at kLongestSpan.
constexpr std::chrono::seconds saturating_seconds(std::uint64_t secs) {
  return secs >= static_cast<std::uint64_t>(kLongestSpan.count())
             ? kLongestSpan
             : std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

}  // namespace qor::base
