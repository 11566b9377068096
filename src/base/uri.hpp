#pragma once
// URIs and their parts read by the generic syntax (scheme, authority, path,
// query, fragment), exactly as written: no case folding, no default ports,
// no percent-decoding of the path. This is the reader for addresses that
// programs exchange (endpoints, Host headers, request targets). URLs that
// people type into configurations, read the way browsers read them, go
// through parse_web_url (web_url.hpp), which normalises them and then reads
// them with the functions here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qor::base {

// `[userinfo "@"] host [":" port]`.
struct UriAuthority {
  std::string text;                     // the authority as written
  std::optional<std::string> userinfo;  // encoded, without "@"
  std::string user;                     // decoded user of the userinfo
  std::optional<std::string> password;  // decoded, when the userinfo has a ":"
  std::string host;                     // encoded, IP literals with their brackets
  // The host without brackets: an IPv6 address in its compressed form, any
  // other host percent-decoded.
  std::string host_address;
  bool ipv6 = false;
  std::optional<std::string> port;  // the digits as written; present but empty for "host:"

  // The port as a number (leading zeros allowed); nullopt when absent, empty
  // or above 65535.
  [[nodiscard]] std::optional<std::uint16_t> port_number() const;
};

struct Uri {
  std::string scheme;                     // as written
  std::optional<UriAuthority> authority;  // absent without "//"
  std::string path;                       // encoded
  std::optional<std::string> query;       // encoded, without "?"
  std::optional<std::string> fragment;    // encoded, without "#"
};

// An absolute URI, with or without a fragment. Failures carry the parser's
// text.
[[nodiscard]] std::expected<Uri, std::string> parse_uri(std::string_view text);
// An absolute URI without a fragment.
[[nodiscard]] std::expected<Uri, std::string> parse_absolute_uri(std::string_view text);
// An authority alone ("host", "host:port", "user@[::1]:80").
[[nodiscard]] std::expected<UriAuthority, std::string> parse_authority(std::string_view text);
// Whether `text` is a request target in origin form: an absolute path with an
// optional query.
[[nodiscard]] bool is_origin_form(std::string_view text);

// The scheme at the start of `text`: a letter, then letters, digits, "+", "-"
// or ".", ended by ":". nullopt when `text` does not start with one.
[[nodiscard]] std::optional<std::string_view> uri_scheme(std::string_view text) noexcept;

// A target in absolute form ("scheme://authority/path?query") cut into views
// of its text, without checking the parts and without copying: for request
// targets on every request, where only the place of the path is wanted.
struct AbsoluteForm {
  std::string_view scheme;     // before "://": a letter, then letters, digits, "+", "-", "."
  std::string_view authority;  // up to the first "/", "?" or "#"
  std::string_view rest;       // from there to the end; empty when nothing follows
};
// nullopt when `text` does not start with a scheme and "://".
[[nodiscard]] std::optional<AbsoluteForm> split_absolute_form(std::string_view text) noexcept;

}  // namespace qor::base
