#pragma once
// Number and flag parsing with one fixed set of failure texts, shared by every
// reader of environment variables and settings.
//
// Integers follow one rule everywhere: an optional single leading "+" (or "-"
// for signed targets), then one or more ASCII digits and nothing else. No
// blanks, no base prefixes; leading zeros are fine.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace qor::process {

enum class IntErrorKind : std::uint8_t {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
};

struct IntParseError {
  IntErrorKind kind;
  std::string_view display() const;
  bool operator==(const IntParseError&) const = default;
};

namespace detail {
[[nodiscard]] std::expected<std::uint64_t, IntParseError> parse_magnitude(std::string_view digits,
                                                                          std::uint64_t max);
}

// Parses `text` as an integer of type T under the rule above.
template <std::integral T>
requires(!std::same_as<T, bool>)
    [[nodiscard]] std::expected<T, IntParseError> parse_int(std::string_view text) {
  if (text.empty()) return std::unexpected(IntParseError{IntErrorKind::Empty});
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::signed_integral<T> && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected(IntParseError{IntErrorKind::InvalidDigit});
  if constexpr (std::unsigned_integral<T>) {
    auto v = detail::parse_magnitude(text, std::numeric_limits<T>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
  } else {
    using U = std::make_unsigned_t<T>;
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(std::numeric_limits<U>::max() / 2) + 1
                 : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    auto v = detail::parse_magnitude(text, limit);
    if (!v) {
      if (negative && v.error().kind == IntErrorKind::PosOverflow) {
        return std::unexpected(IntParseError{IntErrorKind::NegOverflow});
      }
      return std::unexpected(v.error());
    }
    if (negative) return static_cast<T>(static_cast<U>(U{0} - static_cast<U>(*v)));
    return static_cast<T>(*v);
  }
}

// Reads a boolean flag text: surrounding (Unicode) white space is ignored and letters
// are compared without case; "1", "on", "yes", "true" are true and "0", "no",
// "off", "false" are false. Anything else, the empty text included, fails
// with "{name} must be a boolean".
[[nodiscard]] std::expected<bool, std::string> parse_bool(std::string_view name,
                                                          std::string_view text);

// Equality of two texts with ASCII letters compared without case (URI schemes).
using base::ascii_iequals;

}  // namespace qor::process
