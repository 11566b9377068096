/*
 * Holds the untemplated half of integer parsing, plus boolean flags and the error texts. The
 * parse_int template strips the sign, picks the limit for its type and passes the bare digits
 * here.
 */
#include "process/parse.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/unicode.hpp"

namespace qor::process {

std::string_view IntParseError::display() const {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case IntErrorKind::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

namespace detail {

// Empty digits would give 0, so parse_int rejects them beforehand. The limit must be at least 9,
// or max - d could wrap.
std::expected<std::uint64_t, IntParseError> parse_magnitude(std::string_view digits,
                                                            std::uint64_t max) {
  // Left to right: the first byte that is not a digit, or the first digit
  // that overflows, decides the error.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError{IntErrorKind::InvalidDigit});
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With max 255, "256" reaches value 25 and d
    // 6: 25 > 249 / 10 = 24, so it fails, while "255" passes since 25 is not above 25.
    if (value > (max - d) / 10) return std::unexpected(IntParseError{IntErrorKind::PosOverflow});
    value = value * 10 + d;
  }
  return value;
}

}  // namespace detail

std::expected<bool, std::string> parse_bool(std::string_view name, std::string_view text) {
  std::string lower(core::unicode::trim(text));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::unexpected(fmt::format("{} must be a boolean", name));
}

}  // namespace qor::process
