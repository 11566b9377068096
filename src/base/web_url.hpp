#pragma once
// Absolute URLs read the way browsers read them: the scheme and the host of a
// special scheme (http, https, ws, wss, ftp, file) are lower-cased, a host
// with non-ASCII letters is written in its "xn--" Punycode form, a host whose
// last label is a number is read as IPv4 in any of its number forms
// (0x7f.1, 2130706433, 0177.0.0.1) and written in dotted decimal, IPv6 hosts
// are written compressed, the scheme's default port is dropped, a backslash in a
// special URL is a "/", tabs and newlines are removed, and surrounding spaces
// and control characters are trimmed. Failures carry the parser's short texts
// ("relative URL without a base", "empty host", "invalid port number", ...).
//
// This is a normalisation in front of the generic reader of uri.hpp: the
// text is brought into the generic syntax (slashes, the last "@", bytes the
// syntax refuses percent-encoded) and read there; only the host rules above
// are applied here.
//
// The subset: paths, queries and fragments are kept as written (no percent-
// encoding, no dot-segment removal), and the mapping of non-ASCII host
// letters covers the common scripts' case only, without full Unicode
// normalisation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qor::base {

struct WebUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::optional<std::string> password;
  std::optional<std::string> host;    // absent for URLs without an authority
  std::optional<std::uint16_t> port;  // absent when omitted or the scheme's default
  std::string rest;                   // path, query and fragment as written
  // `rest` split at its first "?" and first "#": a query or fragment that is
  // present but empty ("https://h/?") is an empty string, not absent.
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute URL without a base URL.
[[nodiscard]] std::expected<WebUrl, std::string> parse_web_url(std::string_view input);

}  // namespace qor::base
