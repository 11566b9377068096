#include "observability/env.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/ascii.hpp"
#include "core/unicode.hpp"

namespace qor::observability {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!core::unicode::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

std::expected<double, std::string> parse_f64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };
  std::string lower = base::ascii_lower(body);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [ "." digits ] [ ("e"|"E") [sign] digits ], with at least one
  // digit in the mantissa and in the exponent when it is present.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return invalid();
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return invalid();
  }
  if (i != body.size()) return invalid();
  // from_chars wants no "+" and, in an exponent, accepts what we validated.
  std::string normal = negative ? "-" : "";
  if (body.front() == '.') normal += '0';
  normal += body;
  double value = 0;
  auto [ptr, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow rounds to infinity and underflow to zero.
    bool big = false;
    auto e = lower.find('e');
    if (e != std::string::npos) big = lower[e + 1] != '-';
    double mag = big ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }
  if (ec != std::errc() || ptr != normal.data() + normal.size()) return invalid();
  return value;
}

std::expected<bool, SetupError> parse_bool(const char* name) {
  auto value = env_var(name);
  if (!value) return true;
  std::string v = base::ascii_lower(core::unicode::trim(*value));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::unexpected(setting_error(name, fmt::format("{} must be a boolean", name)));
}

std::expected<std::uint64_t, SetupError> parse_positive(const char* name, std::uint64_t fallback) {
  auto value = env_var(name);
  if (!value) return fallback;
  auto parsed = parse_u64(*value);
  if (!parsed) return std::unexpected(setting_error(name, parsed.error()));
  if (*parsed == 0) {
    return std::unexpected(setting_error(name, fmt::format("{} must be greater than zero", name)));
  }
  return *parsed;
}

std::expected<bool, SetupError> parse_compression() {
  auto value = env_var("QOR_DATA_PLANE_LOG_COMPRESSION");
  if (!value) return true;
  std::string v = base::ascii_lower(core::unicode::trim(*value));
  if (v == "none") return false;
  if (v == "gzip") return true;
  // What was read is not repeated: a value in the wrong variable may be a
  // secret.
  return std::unexpected(setting_error("QOR_DATA_PLANE_LOG_COMPRESSION",
                                       "QOR_DATA_PLANE_LOG_COMPRESSION must be 'none' or 'gzip'"));
}

std::expected<bool, SetupError> json_enabled() {
  auto value = env_var("QOR_LOG_FORMAT");
  if (!value || *value == "text") return false;
  if (*value == "json") return true;
  return std::unexpected(setting_error("QOR_LOG_FORMAT", "QOR_LOG_FORMAT must be text or json"));
}

}  // namespace qor::observability
