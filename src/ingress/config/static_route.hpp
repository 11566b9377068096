#pragma once
// Control-plane static routes: the request paths that the ingress forwards to
// the API server's control-plane upstream. Written in configuration as a
// comma-separated list of "exact:/path" and "prefix:/path" items.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qor::ingress::config {

struct StaticRoute {
  enum class Kind : unsigned char { Exact, Prefix };
  Kind kind = Kind::Exact;
  // Exact: as written. Prefix: without trailing "/" (never the bare "/").
  std::string path;

  // One item, e.g. " PREFIX:/api/ ": trimmed, kind without case, path absolute
  // without "?" or "#". Errors are the operator-facing texts, naming the item
  // by `place`, its 1-based number among the list's non-empty items.
  static std::expected<StaticRoute, std::string> from_str(std::string_view item,
                                                          std::size_t place = 1);

  // Byte-wise and case-sensitive; a prefix matches only at a "/" boundary.
  bool matches(std::string_view request_path) const;

  bool operator==(const StaticRoute&) const = default;
};

// Splits at every ",", trims items, skips empty ones and parses the rest in
// order; the first failure is the result. No route at all fails with
// "at least one control-plane static route is required".
std::expected<std::vector<StaticRoute>, std::string> parse_static_routes(std::string_view text);

// True when any route matches (first match wins; order only matters for speed).
bool is_control_plane_path(const std::vector<StaticRoute>& routes, std::string_view request_path);

// The same decision as `is_control_plane_path` over the routes it was made
// from, without walking them: every request asks it. The routes are kept by
// length; a path is looked up as a whole, then at each length of a prefix
// route where the path goes on with "/", comparing only the routes of that
// length.
class StaticRouteTable {
 public:
  StaticRouteTable() = default;
  // Implicit, so that a parsed list can be assigned where a table is kept.
  StaticRouteTable(std::vector<StaticRoute> routes);  // NOLINT(google-explicit-constructor)

  bool matches(std::string_view request_path) const;
  const std::vector<StaticRoute>& routes() const { return routes_; }

 private:
  // Indexes into routes_ by path length: those of length n are
  // order_[first_[n]] up to order_[first_[n + 1]]; prefixes_ the same for
  // the prefix routes alone.
  struct ByLength {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> order;
    bool any(std::size_t length) const {
      return length + 1 < first.size() && first[length] != first[length + 1];
    }
  };
  static ByLength by_length(const std::vector<StaticRoute>& routes, bool prefixes_only);
  bool any_equal(const ByLength& table, std::string_view path) const;

  std::vector<StaticRoute> routes_;
  ByLength all_;
  ByLength prefixes_;
  std::vector<std::uint32_t> prefix_lengths_;  // ascending, each once
};

// The built-in list used when no routes are configured.
inline constexpr std::string_view kDefaultControlPlaneRoutes =
    "exact:/,exact:/healthz,prefix:/terminal,prefix:/api/instances,prefix:/api/admin/v1/keys,"
    "prefix:/api/jobs,prefix:/api/environment,prefix:/functions,prefix:/api-docs,"
    "prefix:/admin/v1/functions,prefix:/serverless/v1/functions,prefix:/serverless/v1/stream,"
    "prefix:/serverless/v1/componentshealth,prefix:/serverless/v1/posix,"
    "prefix:/frontend/v1/instance,prefix:/datasystem/v1,prefix:/serverless/v2,prefix:/app/v1,"
    "prefix:/client/v1/lease,prefix:/invocations,prefix:/global-scheduler";

}  // namespace qor::ingress::config
