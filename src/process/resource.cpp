#include "process/resource.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "process/parse.hpp"

namespace qor::process::resource {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Quoted form of a raw value: printable text kept, quotes and backslashes
// escaped, control characters and invalid bytes as \xNN.
std::string quote_raw(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto n = utf8_sequence(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", c);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::expected<std::uint64_t, IoError> raise_nofile_soft_limit(std::optional<std::string_view> raw) {
  std::uint64_t requested = kDefaultNofileTarget;
  if (raw) {
    if (!valid_utf8(*raw)) {
      return std::unexpected(
          IoError::invalid_input("environment variable was not valid unicode: " + quote_raw(*raw)));
    }
    auto parsed = parse_int<std::uint64_t>(*raw);
    if (!parsed) {
      return std::unexpected(IoError::invalid_input(
          fmt::format("invalid QOR_NOFILE_SOFT_LIMIT: {}", parsed.error().display())));
    }
    requested = *parsed;
  }

  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(IoError::from_errno(errno));

  std::uint64_t target = requested;
  if (lim.rlim_max != RLIM_INFINITY && static_cast<std::uint64_t>(lim.rlim_max) < target) {
    target = lim.rlim_max;
  }
  const std::uint64_t current =
      lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
  if (current >= target) return current;

  lim.rlim_cur = static_cast<rlim_t>(target);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(IoError::from_errno(errno));
  return target;
}

std::expected<std::uint64_t, IoError> raise_nofile_soft_limit_from_env() {
  const char* v = std::getenv("QOR_NOFILE_SOFT_LIMIT");
  if (v == nullptr) return raise_nofile_soft_limit(std::nullopt);
  return raise_nofile_soft_limit(std::string_view(v));
}

}  // namespace qor::process::resource
