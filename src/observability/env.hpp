#pragma once
// Reading logging and tracing settings from the process environment. A value
// that is not valid UTF-8 counts as unset everywhere.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "observability/error.hpp"

namespace qor::observability {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_var(const char* name);

// "1"/"on"/"yes"/"true" and "0"/"no"/"off"/"false", trimmed and case-folded;
// unset means true. Error: "{name} must be a boolean".
[[nodiscard]] std::expected<bool, SetupError> parse_bool(const char* name);

// Unsigned decimal (one leading "+"), not trimmed; unset means `fallback`;
// zero is refused with "{name} must be greater than zero".
[[nodiscard]] std::expected<std::uint64_t, SetupError> parse_positive(const char* name,
                                                                      std::uint64_t fallback);

// QOR_DATA_PLANE_LOG_COMPRESSION: true for "gzip" (the default), false for "none".
[[nodiscard]] std::expected<bool, SetupError> parse_compression();

// QOR_LOG_FORMAT: exactly "text" (false, the default) or "json" (true).
[[nodiscard]] std::expected<bool, SetupError> json_enabled();

// The unsigned 64-bit parser shared by the settings and the /proc readers;
// errors are "cannot parse integer from empty string", "invalid digit found in
// string" and "number too large to fit in target type".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

// A decimal floating-point literal ("1", "0.25", "1e-3", "inf", "NaN", a
// leading sign); errors are "cannot parse float from empty string" and
// "invalid float literal".
[[nodiscard]] std::expected<double, std::string> parse_f64(std::string_view text);

}  // namespace qor::observability
