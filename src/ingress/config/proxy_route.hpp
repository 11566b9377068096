#pragma once
// Operator-defined reverse-proxy routes ("application routes"): requests for
// an optional host name and a path prefix go to a fixed plain-HTTP upstream
// origin. Read once at start-up from a JSON file; immutable afterwards.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::ingress::config {

struct ProxyRoute {
  std::string name;
  // Absolute; without trailing "/" unless it is exactly "/".
  std::string path_prefix;
  // "http://host:port" (optionally with a lone "/").
  std::string upstream;
  bool strip_prefix = false;
  // ASCII lower case, no port, no user information.
  std::optional<std::string> host;

  // Whether the route applies to a request with this path (URI path without
  // the query) and this raw Host header value (nullopt: no Host header).
  bool matches(std::string_view request_path, std::optional<std::string_view> host_header) const;

  // The path and query to ask the upstream for. `request_path` is the URI
  // path ("" when the URI has none); `query` is present when the URI has a
  // "?", even with nothing after it.
  std::string path_and_query(std::string_view request_path,
                             std::optional<std::string_view> query) const;

  bool operator==(const ProxyRoute&) const = default;
};

// Reads and validates the whole routes file text. Errors are the operator
// texts, e.g. "invalid proxy routes JSON: missing field `upstream` at line 1 column 30".
std::expected<std::vector<ProxyRoute>, std::string> parse_proxy_routes(std::string_view text);

// The best matching route: one with a host beats one without; then the
// longer prefix; on a full tie the later one. Null when none matches.
const ProxyRoute* best_application_route(const std::vector<ProxyRoute>& routes,
                                         std::string_view request_path,
                                         std::optional<std::string_view> host_header);

}  // namespace qor::ingress::config
