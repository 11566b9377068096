#pragma once
// Where a request goes, read from its path, host name or CONNECT target:
// direct environment paths, port-host names, control-plane static routes,
// reverse-proxy routes, and the target and access kind of a CONNECT. All are
// pure functions of the request and of settings fixed at start-up.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingress/config/access_kind.hpp"
#include "ingress/config/proxy_route.hpp"
#include "ingress/config/static_route.hpp"
#include "ingress/pipeline/headers.hpp"

namespace qor::ingress::pipeline {

using config::AccessKind;

// The route settings the request tests read; built once with the ingress.
struct RouteSettings {
  config::StaticRouteTable static_routes;
  std::vector<config::ProxyRoute> proxy_routes;
  std::optional<std::string> port_host_domain;
  std::uint16_t direct_port = 50090;
  std::uint16_t tunnel_port = 8765;
};

struct ParsedDirectPath {
  std::string environment;  // never empty
  std::string path;         // begins with "/", no query
  std::uint16_t port = 0;   // never 0
  AccessKind kind = AccessKind::PortForwarding;
  bool operator==(const ParsedDirectPath&) const = default;
};

// /direct/{env}/..., /tunnel/{env}/[{port}/]... and /{env}/{port}/...;
// byte-wise, nothing decoded.
std::optional<ParsedDirectPath> parse_direct_path(std::string_view path, std::uint16_t direct_port,
                                                  std::uint16_t tunnel_port);

// {env}-{port}.{domain} in the host text.
std::optional<ParsedDirectPath> parse_port_host_route(std::string_view host, std::string_view path,
                                                      std::string_view domain);

// None for CONNECT, without a domain, or without a host text.
std::optional<ParsedDirectPath> port_host_route(const RouteSettings& settings,
                                                const RequestHead& head);
// The port-host route, else the direct path.
std::optional<ParsedDirectPath> direct_route(const RouteSettings& settings,
                                             const RequestHead& head);
bool is_control_plane_path(const RouteSettings& settings, std::string_view path);
// The best matching reverse-proxy route; null when none matches. `host` is
// the first Host value as received.
const config::ProxyRoute* application_route(const RouteSettings& settings, const RequestHead& head);
const config::ProxyRoute* application_route(const RouteSettings& settings, std::string_view path,
                                            std::optional<std::string_view> host);
// Whether any reverse-proxy route matches (no ranking).
bool any_application_route(const RouteSettings& settings, const RequestHead& head);
bool any_application_route(const RouteSettings& settings, std::string_view path,
                           std::optional<std::string_view> host);

struct ConnectTarget {
  std::string instance_id;
  std::uint16_t port = 0;
  bool operator==(const ConnectTarget&) const = default;
};

// The target of a CONNECT from its request target and Host header, or the
// answer text of why it is refused.
std::expected<ConnectTarget, std::string> external_connect_target(const RequestHead& head);
// The same from the request's URI authority and first Host value.
std::expected<ConnectTarget, std::string> external_connect_target(
    std::optional<std::string_view> authority, std::optional<std::string_view> host);

// The access kind of a CONNECT from "x-qor-access-kind" (port forwarding
// when absent), or the answer text of why it is refused.
std::expected<AccessKind, std::string> external_access_kind(const Fields& headers);

// An unsigned 16-bit decimal ("+" allowed) other than 0.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace qor::ingress::pipeline
