#include "observability/env.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qor::observability {

IoError IoError::from_errno(int code) {
  return IoError(code == ENOENT ? Kind::NotFound : Kind::Os, code,
                 fmt::format("{} (os error {})", std::strerror(code), code));
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

namespace {

// Length of a White_Space code point at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
      starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;  // U+2000..U+200A
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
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
  std::string lower = ascii_lower(body);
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
    // Rust rounds overflow to infinity and underflow to zero.
    bool big = false;
    auto e = lower.find('e');
    if (e != std::string::npos) big = lower[e + 1] != '-';
    double mag = big ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }
  if (ec != std::errc() || ptr != normal.data() + normal.size()) return invalid();
  return value;
}

std::expected<bool, Error> parse_bool(const char* name) {
  auto value = env_var(name);
  if (!value) return true;
  std::string v = ascii_lower(trim_unicode(*value));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::unexpected(Error(fmt::format("{} must be a boolean", name)));
}

std::expected<std::uint64_t, Error> parse_positive(const char* name, std::uint64_t fallback) {
  auto value = env_var(name);
  if (!value) return fallback;
  auto parsed = parse_u64(*value);
  if (!parsed) return std::unexpected(Error(parsed.error()));
  if (*parsed == 0) {
    return std::unexpected(Error(fmt::format("{} must be greater than zero", name)));
  }
  return *parsed;
}

std::expected<bool, Error> parse_compression() {
  auto value = env_var("QOR_DATA_PLANE_LOG_COMPRESSION");
  if (!value) return true;
  std::string v = ascii_lower(trim_unicode(*value));
  if (v == "none") return false;
  if (v == "gzip") return true;
  return std::unexpected(
      Error(fmt::format("QOR_DATA_PLANE_LOG_COMPRESSION must be 'none' or 'gzip', got '{}'", v)));
}

std::expected<bool, Error> json_enabled() {
  auto value = env_var("QOR_LOG_FORMAT");
  if (!value || *value == "text") return false;
  if (*value == "json") return true;
  return std::unexpected(Error("QOR_LOG_FORMAT must be text or json"));
}

}  // namespace qor::observability
