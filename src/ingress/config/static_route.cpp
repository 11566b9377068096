/*
 * Decides which request paths go to the control plane. parse_static_routes splits the configured
 * list and has StaticRoute::from_str check each non-empty item. The routes can then be walked one
 * by one with is_control_plane_path, or moved into a StaticRouteTable, which answers the same
 * question from an index by path length. Its constructor builds that index once, and matches only
 * reads it.
 */
#include "ingress/config/static_route.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/comma_list.hpp"
#include "core/unicode.hpp"
#include "json/writer.hpp"

namespace qor::ingress::config {

// The texts name an item by its place in the list, not by what it holds: a
// value in the wrong variable may be a secret (see json::Reader::describe).
std::expected<StaticRoute, std::string> StaticRoute::from_str(std::string_view item,
                                                              std::size_t place) {
  const std::string_view trimmed = core::unicode::trim(item);
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(
        fmt::format("static route {} must use exact:/path or prefix:/path", place));
  }
  const std::string_view kind_text = trimmed.substr(0, colon);
  // Only the first colon splits, so a path may hold more of them. Space after that colon stays in
  // the path and makes it fail the check for a leading slash.
  const std::string_view path = trimmed.substr(colon + 1);
  if (path.empty() || path.front() != '/' || path.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(
        fmt::format("static route {}: its path must be an absolute URI path", place));
  }
  const std::string kind = base::ascii_lower(core::unicode::trim(kind_text));
  if (kind == "prefix") {
    std::string_view stored = path;
    while (!stored.empty() && stored.back() == '/') stored.remove_suffix(1);
    // "//" and longer runs of slashes would match every path just like "/".
    if (stored.empty()) {
      return std::unexpected(
          std::string("prefix:/ would capture the whole ingress; use explicit prefixes instead"));
    }
    return StaticRoute{Kind::Prefix, std::string(stored)};
  }
  if (kind == "exact") return StaticRoute{Kind::Exact, std::string(path)};
  return std::unexpected(
      fmt::format("static route {} has an unsupported match kind (exact or prefix)", place));
}

bool StaticRoute::matches(std::string_view request_path) const {
  if (kind == Kind::Exact) return request_path == path;
  if (!request_path.starts_with(path)) return false;
  // The prefix /terminal takes /terminal and /terminal/1 but not /terminals.
  return request_path.size() == path.size() || request_path[path.size()] == '/';
}

std::expected<std::vector<StaticRoute>, std::string> parse_static_routes(std::string_view text) {
  std::vector<StaticRoute> routes;
  std::size_t place = 0;
  for (const std::string_view element : base::comma_list(text)) {
    const std::string_view item = core::unicode::trim(element);
    if (item.empty()) continue;
    // place rises only for non-empty items: in exact:/a,,bad the error text names item 2.
    auto route = StaticRoute::from_str(item, ++place);
    if (!route) return std::unexpected(std::move(route.error()));
    routes.push_back(std::move(*route));
  }
  if (routes.empty()) {
    return std::unexpected(std::string("at least one control-plane static route is required"));
  }
  return routes;
}

bool is_control_plane_path(const std::vector<StaticRoute>& routes, std::string_view request_path) {
  for (const auto& route : routes) {
    if (route.matches(request_path)) return true;
  }
  return false;
}

// Members are initialised in their declared order, so routes_ is filled before both indexes are
// built from it; declaring it after them would index a list not yet constructed.
StaticRouteTable::StaticRouteTable(std::vector<StaticRoute> routes)
    : routes_(std::move(routes)),
      all_(by_length(routes_, false)),
      prefixes_(by_length(routes_, true)) {
  for (std::size_t n = 0; n + 1 < prefixes_.first.size(); ++n) {
    if (prefixes_.any(n)) prefix_lengths_.push_back(static_cast<std::uint32_t>(n));
  }
}

// A counting sort by path length. Paths of lengths 2, 3 and 2 give counts 0, 0, 2, 1, then first
// 0, 0, 0, 2, 3 and order 0, 2, 1: length 2 owns order[0] and order[1], length 3 owns order[2].
// With no route to index, first is 0, 0 and order is empty.
StaticRouteTable::ByLength StaticRouteTable::by_length(const std::vector<StaticRoute>& routes,
                                                       bool prefixes_only) {
  ByLength table;
  std::size_t longest = 0;
  for (const auto& route : routes) {
    if (!prefixes_only || route.kind == StaticRoute::Kind::Prefix) {
      longest = std::max(longest, route.path.size());
    }
  }
  std::vector<std::uint32_t> counts(longest + 1, 0);
  for (std::uint32_t i = 0; i < routes.size(); ++i) {
    if (!prefixes_only || routes[i].kind == StaticRoute::Kind::Prefix) {
      ++counts[routes[i].path.size()];
    }
  }
  table.first.assign(longest + 2, 0);
  for (std::size_t n = 0; n <= longest; ++n) table.first[n + 1] = table.first[n] + counts[n];
  table.order.resize(table.first.back());
  std::vector<std::uint32_t> next(table.first.begin(), table.first.end() - 1);
  for (std::uint32_t i = 0; i < routes.size(); ++i) {
    if (!prefixes_only || routes[i].kind == StaticRoute::Kind::Prefix) {
      table.order[next[routes[i].path.size()]++] = i;
    }
  }
  return table;
}

// The length of path must be one the table covers, as any or prefix_lengths_ has shown, because
// first is read at n and n + 1 directly.
bool StaticRouteTable::any_equal(const ByLength& table, std::string_view path) const {
  const std::size_t n = path.size();
  for (std::uint32_t k = table.first[n]; k < table.first[n + 1]; ++k) {
    if (std::string_view(routes_[table.order[k]].path) == path) return true;
  }
  return false;
}

bool StaticRouteTable::matches(std::string_view request_path) const {
  // The whole path: an exact route equal to it, or a prefix route that is
  // all of it.
  if (all_.any(request_path.size()) && any_equal(all_, request_path)) return true;
  // A prefix route ending where the path goes on with a "/": only the
  // lengths some prefix route has are looked at.
  for (const std::uint32_t n : prefix_lengths_) {
    // Lengths ascend, so no later one can fit either. For /api/jobs/7 the prefix /api/jobs has
    // length 9, and byte 9 is the slash, so the first nine bytes are looked up.
    if (n >= request_path.size()) break;
    if (request_path[n] == '/' && any_equal(prefixes_, request_path.substr(0, n))) return true;
  }
  return false;
}

}  // namespace qor::ingress::config
