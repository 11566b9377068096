/*
 * Turns the operator's JSON text into checked reverse-proxy routes and picks one for a request.
 * parse_proxy_routes reads the text strictly, then checks the routes in list order and rewrites
 * prefix and host into the form that matches relies on. best_application_route runs matches over
 * the whole list and ranks the hits, and path_and_query on the chosen route gives what to ask the
 * upstream for.
 */
#include "ingress/config/proxy_route.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/ascii.hpp"
#include "base/uri.hpp"
#include "core/unicode.hpp"
#include "json/reader.hpp"
#include "json/schema.hpp"

namespace qor::ingress::config {
namespace {

constexpr std::string_view kUpstreamOrigin =
    "proxy upstream must be an HTTP origin such as http://backend.internal:3000";

const json::Struct<ProxyRoute>& route_reader() {
  static const json::Struct<ProxyRoute> reader{
      "ProxyRoute",
      json::UnknownKeys::Refuse,
      {json::required("name", &ProxyRoute::name),
       json::required("path_prefix", &ProxyRoute::path_prefix),
       json::required("upstream", &ProxyRoute::upstream),
       json::defaulted("strip_prefix", &ProxyRoute::strip_prefix),
       json::member("host", json::Presence::Defaulted, &ProxyRoute::host, json::nullable())}};
  return reader;
}

json::Status read_routes(json::Reader& r, std::vector<ProxyRoute>& out) {
  if (auto s = json::detail::begin(r, json::TokenKind::BeginArray, "a sequence"); !s) return s;
  for (;;) {
    auto done = json::detail::at_end(r, json::TokenKind::EndArray);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    // Each element is read into a fresh ProxyRoute, so an absent optional key gets its default and
    // not the value of the element before.
    ProxyRoute route;
    if (auto s = route_reader().read(r, route); !s) return s;
    out.push_back(std::move(route));
  }
}

bool valid_path_prefix(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // matches compares raw bytes and decodes nothing, so an escape such as %2F could not be treated
  // as the slash it stands for.
  if (p.find_first_of("#%?") != std::string_view::npos) return false;
  if (p.find("//") != std::string_view::npos) return false;
  if (!base::is_origin_form(p)) return false;
  // Segments are taken from after the leading slash: /a/../b gives a and then .., which is
  // refused. A single trailing slash gives an empty last segment, which passes and is cut off
  // later by parse_proxy_routes.
  std::size_t start = 1;
  for (;;) {
    const auto slash = p.find('/', start);
    const auto segment = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

bool ProxyRoute::matches(std::string_view request_path,
                         std::optional<std::string_view> host_header) const {
  if (path_prefix != "/") {
    if (!request_path.starts_with(path_prefix)) return false;
    // The prefix /app takes /app and /app/x but not /apple. The index is in range because the path
    // starts with the prefix and is not of equal length.
    if (request_path.size() != path_prefix.size() && request_path[path_prefix.size()] != '/') {
      return false;
    }
  }
  if (!host) return true;
  // A route with a host needs a readable Host header; its port is ignored, so Example.com:8443
  // fits example.com.
  if (!host_header || !base::visible_ascii(*host_header)) return false;
  auto authority = base::parse_authority(*host_header);
  if (!authority) return false;
  return base::ascii_iequals(authority->host, *host);
}

std::string ProxyRoute::path_and_query(std::string_view request_path,
                                       std::optional<std::string_view> query) const {
  std::string path;
  const std::string_view whole = request_path.empty() ? std::string_view("/") : request_path;
  if (!strip_prefix || path_prefix == "/") {
    path = whole;
  } else if (whole.starts_with(path_prefix)) {
    path = whole.substr(path_prefix.size());
    // With strip_prefix and /app, /app/x becomes /x, while /app alone leaves nothing and needs the
    // slash to stay a valid request path.
    if (path.empty()) path = "/";
  } else {
    path = whole;
  }
  if (query) {
    path += '?';
    path += *query;
  }
  return path;
}

std::expected<std::vector<ProxyRoute>, std::string> parse_proxy_routes(std::string_view text) {
  auto parsed = json::parse<std::vector<ProxyRoute>>(text, read_routes);
  if (!parsed) {
    return std::unexpected(fmt::format("invalid proxy routes JSON: {}", parsed.error().display()));
  }
  std::vector<ProxyRoute> routes = std::move(*parsed);
  std::set<std::string> names;
  std::set<std::pair<std::optional<std::string>, std::string>> keys;
  for (auto& route : routes) {
    if (core::unicode::is_blank(route.name) || !names.insert(route.name).second) {
      return std::unexpected(std::string("proxy route names must be non-empty and unique"));
    }
    if (!valid_path_prefix(route.path_prefix)) {
      return std::unexpected(fmt::format("invalid path_prefix for proxy route {}", route.name));
    }
    if (route.path_prefix != "/") {
      // matches looks for a slash after the prefix, so /app/ kept as written would miss /app and
      // /app/x. Cutting it before the duplicate check also makes /app/ and /app collide.
      while (route.path_prefix.size() > 1 && route.path_prefix.back() == '/') {
        route.path_prefix.pop_back();
      }
    }
    if (route.host) {
      auto authority = base::parse_authority(*route.host);
      if (!authority) {
        return std::unexpected(fmt::format("invalid host for proxy route {}", route.name));
      }
      if (authority->port || authority->userinfo || route.host->find('@') != std::string::npos) {
        return std::unexpected(
            std::string("proxy route host must not contain a port or credentials"));
      }
      route.host = base::ascii_lower(*route.host);
    }
    if (!keys.emplace(route.host, route.path_prefix).second) {
      return std::unexpected(std::string("duplicate proxy route host/path_prefix"));
    }
    auto upstream = base::parse_uri(route.upstream);
    if (!upstream) {
      return std::unexpected(fmt::format("invalid upstream for proxy route {}", route.name));
    }
    const auto& path = upstream->path;
    const bool origin = base::ascii_iequals(upstream->scheme, "http") && upstream->authority &&
                        !upstream->authority->host.empty() && !upstream->authority->userinfo &&
                        (path.empty() || path == "/") && !upstream->query && !upstream->fragment;
    if (!origin) return std::unexpected(std::string(kUpstreamOrigin));
  }
  return routes;
}

const ProxyRoute* best_application_route(const std::vector<ProxyRoute>& routes,
                                         std::string_view request_path,
                                         std::optional<std::string_view> host_header) {
  const ProxyRoute* best = nullptr;
  for (const auto& route : routes) {
    if (!route.matches(request_path, host_header)) continue;
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // Pairs compare the host flag first, so a host route with / (true, 1) beats /api/v1 without a
    // host (false, 7). A parsed list cannot tie: two matching prefixes of equal length are the
    // same text, and duplicates were refused.
    const auto key = std::pair(route.host.has_value(), route.path_prefix.size());
    const auto best_key = std::pair(best->host.has_value(), best->path_prefix.size());
    if (key >= best_key) best = &route;
  }
  return best;
}

}  // namespace qor::ingress::config
