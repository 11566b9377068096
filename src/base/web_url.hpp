#pragma once
// Absolute URLs read the way browsers read them: the scheme and an ASCII host
// are lower-cased, the default port of http/https/ws/wss/ftp is dropped, tabs
// and newlines are removed, and surrounding spaces and control characters are
// trimmed. Failures carry the parser's short texts ("relative URL without a
// base", "empty host", "invalid port number", ...).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qor::base {

struct WebUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as written (percent-encoded)
  std::optional<std::string> password;
  std::optional<std::string> host;    // absent for URLs without an authority
  std::optional<std::uint16_t> port;  // absent when omitted or the scheme's default
  std::string rest;                   // path, query and fragment as written
};

// Parses an absolute URL without a base URL. Non-ASCII host names are kept as
// written (no IDNA mapping); every other host form is checked.
[[nodiscard]] std::expected<WebUrl, std::string> parse_web_url(std::string_view input);

}  // namespace qor::base
