/*
 * Works out which environment, port and access kind a request is for from its path, host name or
 * CONNECT target, and which reverse-proxy route fits it. The /direct/ and /tunnel/ paths are
 * rewritten to /{env}/{port}/rest and go through the parser of that form, so they share its
 * checks. direct_route tries the host name before the path. A CONNECT takes its target from the
 * authority or the Host header and its kind from a header of its own. Path and host parsers return
 * nothing when the form doesn't fit, while the CONNECT functions return the refusal text.
 */
#include "ingress/pipeline/targets.hpp"

#include "base/uri.hpp"
#include "core/unicode.hpp"
#include "process/parse.hpp"

namespace qor::ingress::pipeline {
namespace {

// Without a slash, find gives npos and substr keeps the whole text: "9000/x" and "9000" both give
// "9000".
std::string_view before_slash(std::string_view s) { return s.substr(0, s.find('/')); }

// Unlike std::isalnum this doesn't depend on the locale and accepts negative char values, so a
// non-ASCII byte is simply no match.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The port form /{env}/{port}/[rest], on an original path or on one that
// /direct/ or /tunnel/ was rewritten to.
std::optional<ParsedDirectPath> parse_port_form(std::string_view path, AccessKind kind) {
  // "/env1/8080/a/b" gives env1, 8080 and "/a/b"; "/env1/8080" gives the path "/"; "/env1" is
  // refused because no slash follows the environment.
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string_view rest = path.substr(1);
  const auto first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view env_segment = rest.substr(0, first);
  const std::string_view after = rest.substr(first + 1);
  const auto second = after.find('/');
  const std::string_view port_segment = after.substr(0, second);
  auto port = parse_port(port_segment);
  if (!port) return std::nullopt;
  const std::string_view environment = core::unicode::trim(env_segment);
  if (environment.empty()) return std::nullopt;
  // The slash after the port is skipped below, so this one takes its place and the path begins
  // with "/" even when nothing follows.
  std::string forwarded = "/";
  if (second != std::string_view::npos) forwarded.append(after.substr(second + 1));
  return ParsedDirectPath{std::string(environment), std::move(forwarded), *port, kind};
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto v = process::parse_int<std::uint16_t>(text);
  if (!v || *v == 0) return std::nullopt;
  return *v;
}

std::optional<ParsedDirectPath> parse_direct_path(std::string_view path, std::uint16_t direct_port,
                                                  std::uint16_t tunnel_port) {
  constexpr std::string_view kDirect = "/direct/";
  constexpr std::string_view kTunnel = "/tunnel/";
  // The prefix settles the form, with no falling back to the port form: "/direct/8080/x" means
  // environment "8080" on the direct port, not an environment called "direct".
  if (path.starts_with(kDirect)) {
    // A direct port of 0 turns the /direct/ form off.
    if (path == kDirect || direct_port == 0) return std::nullopt;
    const std::string_view rest = path.substr(kDirect.size());
    const auto slash = rest.find('/');
    const std::string_view environment = core::unicode::trim(rest.substr(0, slash));
    if (environment.empty()) return std::nullopt;
    const std::string_view tail =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // With port 50090, "/direct/env1/a/b" becomes "/env1/50090/a/b". The parser copies what it
    // keeps, so this local string may go away afterwards.
    std::string rewritten = "/";
    rewritten.append(environment);
    rewritten += '/';
    rewritten += std::to_string(direct_port);
    rewritten += '/';
    rewritten.append(tail);
    return parse_port_form(rewritten, AccessKind::Direct);
  }
  if (path.starts_with(kTunnel)) {
    if (path == kTunnel) return std::nullopt;
    const std::string_view rest = path.substr(kTunnel.size());
    const auto slash = rest.find('/');
    const std::string_view environment = rest.substr(0, slash);
    const std::string_view after_env =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const std::string_view second = before_slash(after_env);
    std::uint16_t port = tunnel_port;
    std::string_view tail = after_env;
    // The second segment counts as a port only if it parses as one. With a tunnel port of 8765,
    // "/tunnel/env1/9000/x" gives 9000 and "/x", while "/tunnel/env1/ws/x" gives 8765 and "/ws/x".
    // A "0" is no port, so it stays in the path.
    if (auto explicit_port = parse_port(second)) {
      port = *explicit_port;
      const auto end = after_env.find('/');
      tail = end == std::string_view::npos ? std::string_view() : after_env.substr(end + 1);
    }
    std::string rewritten = "/";
    // An empty environment isn't tested here; parse_port_form refuses it, as it does a tunnel port
    // of 0.
    rewritten.append(environment);
    rewritten += '/';
    rewritten += std::to_string(port);
    rewritten += '/';
    rewritten.append(tail);
    return parse_port_form(rewritten, AccessKind::Tunnel);
  }
  return parse_port_form(path, AccessKind::PortForwarding);
}

std::optional<ParsedDirectPath> parse_port_host_route(std::string_view host, std::string_view path,
                                                      std::string_view domain) {
  if (domain.empty() || path.empty() || path.front() != '/') return std::nullopt;
  auto authority = base::parse_authority(host);
  if (!authority) return std::nullopt;
  // Only the host part is used: a port in the host text is the listener's, not the environment's.
  // Trailing dots go, so a fully qualified name matches too.
  std::string name = std::move(authority->host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The leading dot makes the match end at a label boundary: for the domain "apps.test", the name
  // "env-80.myapps.test" doesn't match.
  std::string suffix = ".";
  suffix.append(domain);
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!name.ends_with(suffix)) return std::nullopt;
  const std::string_view label = std::string_view(name).substr(0, name.size() - suffix.size());
  // A DNS label holds at most 63 bytes.
  if (label.size() >= 64) return std::nullopt;
  // The last dash splits the label, so environments may contain dashes: "env-a-8080" gives "env-a"
  // and 8080. A dash at position 0 would leave an empty environment, on which front() below is
  // undefined.
  const auto dash = label.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view environment = label.substr(0, dash);
  if (!is_alnum(environment.front()) || !is_alnum(environment.back())) return std::nullopt;
  // This also refuses a dot, so deeper names such as "a.b-80.apps.test" don't match.
  for (const char c : environment) {
    if (!is_alnum(c) && c != '-') return std::nullopt;
  }
  auto port = parse_port(label.substr(dash + 1));
  if (!port) return std::nullopt;
  return ParsedDirectPath{std::string(environment), std::string(path), *port,
                          AccessKind::PortForwarding};
}

std::optional<ParsedDirectPath> port_host_route(const RouteSettings& settings,
                                                const RequestHead& head) {
  if (is_connect(head) || !settings.port_host_domain) return std::nullopt;
  const auto host = host_text(head);
  if (!host) return std::nullopt;
  return parse_port_host_route(*host, request_path(head), *settings.port_host_domain);
}

std::optional<ParsedDirectPath> direct_route(const RouteSettings& settings,
                                             const RequestHead& head) {
  // The host name wins over the path: on the host for env1, "/direct/env2/x" goes to env1 with
  // that path unchanged.
  if (auto route = port_host_route(settings, head)) return route;
  return parse_direct_path(request_path(head), settings.direct_port, settings.tunnel_port);
}

bool is_control_plane_path(const RouteSettings& settings, std::string_view path) {
  return settings.static_routes.matches(path);
}

const config::ProxyRoute* application_route(const RouteSettings& settings, std::string_view path,
                                            std::optional<std::string_view> host) {
  if (settings.proxy_routes.empty()) return nullptr;
  return config::best_application_route(settings.proxy_routes, path, host);
}

const config::ProxyRoute* application_route(const RouteSettings& settings,
                                            const RequestHead& head) {
  // Tested here as well as in the overload, to spare reading the path and Host when there are no
  // routes.
  if (settings.proxy_routes.empty()) return nullptr;
  return application_route(settings, request_path(head), first_value(head, "host"));
}

bool any_application_route(const RouteSettings& settings, std::string_view path,
                           std::optional<std::string_view> host) {
  // Stops at the first match, so the order of the routes doesn't affect the result.
  for (const auto& route : settings.proxy_routes) {
    if (route.matches(path, host)) return true;
  }
  return false;
}

bool any_application_route(const RouteSettings& settings, const RequestHead& head) {
  if (settings.proxy_routes.empty()) return false;
  return any_application_route(settings, request_path(head), first_value(head, "host"));
}

std::expected<ConnectTarget, std::string> external_connect_target(
    std::optional<std::string_view> authority_text, std::optional<std::string_view> host_value) {
  std::optional<base::UriAuthority> uri;
  if (authority_text) {
    // An authority that doesn't parse counts as absent, which leaves the Host value to name the
    // target.
    if (auto parsed = base::parse_authority(*authority_text)) uri = std::move(*parsed);
  }
  std::optional<base::UriAuthority> host;
  if (host_value && visible_ascii(*host_value)) {
    if (auto parsed = base::parse_authority(*host_value)) host = std::move(*parsed);
  }
  // Two readable values that differ are refused rather than one being preferred, so the request
  // can't name two targets.
  if (uri && host) {
    if (!ascii_iequals(uri->text, host->text)) {
      return std::unexpected(std::string("CONNECT authority and Host header disagree"));
    }
  }
  // Both operands are lvalues of one type, so this binds to the chosen optional without a copy;
  // the request's authority comes before Host.
  const auto& authority = uri ? uri : host;
  if (!authority) {
    return std::unexpected(std::string("CONNECT target must be <instance-id>:<target-port>"));
  }
  const std::string_view instance = core::unicode::trim(authority->host);
  if (instance.empty()) return std::unexpected(std::string("CONNECT instance id is required"));
  // There is no default port: "env1", "env1:0" and a port that doesn't parse all get the same
  // refusal.
  std::optional<std::uint16_t> port;
  if (authority->port) port = parse_port(*authority->port);
  if (!port) return std::unexpected(std::string("CONNECT target port must be in 1..65535"));
  return ConnectTarget{std::string(instance), *port};
}

std::expected<ConnectTarget, std::string> external_connect_target(const RequestHead& head) {
  return external_connect_target(uri_authority(head), first_value(head, "host"));
}

std::expected<AccessKind, std::string> external_access_kind(const Fields& headers) {
  auto value = first_value(headers, "x-qor-access-kind");
  // A value with other than visible ASCII is treated as absent, so it leads to port forwarding and
  // not to an error; a blank value does the same after trimming.
  if (value && !visible_ascii(*value)) value.reset();
  const std::string_view text = value ? core::unicode::trim(*value) : std::string_view();
  if (text.empty()) return AccessKind::PortForwarding;
  auto kind = config::parse_access_kind(text);
  if (!kind) return std::unexpected(std::string("invalid X-Qor-Access-Kind"));
  // Direct is a known kind, so it gets its own refusal text, apart from the one for unknown names.
  if (*kind == AccessKind::Direct) {
    return std::unexpected(std::string("direct access does not use CONNECT"));
  }
  return *kind;
}

}  // namespace qor::ingress::pipeline
