#pragma once
// Channel options from an endpoint URI "http://host:port" or
// "https://host:port" (a path of "/" at most; IPv6 hosts in brackets; default
// ports 80 and 443), for tests that point a channel at a peer by URI; the
// services set host, port and scheme themselves. Returns nullopt for anything
// else. TLS settings for https are left to the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/uri.hpp"
#include "net/grpc/channel.hpp"

namespace qor::net::grpc {

inline std::optional<ChannelOptions> channel_options_from_uri(std::string_view uri) {
  auto parsed = base::parse_uri(uri);
  if (!parsed || !parsed->authority) return std::nullopt;
  std::string scheme = base::ascii_lower(parsed->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // An endpoint is an origin: no user information, path (a lone "/" aside),
  // query or fragment.
  auto& authority = *parsed->authority;
  if (authority.userinfo || (!parsed->path.empty() && parsed->path != "/") || parsed->query ||
      parsed->fragment || authority.host_address.empty()) {
    return std::nullopt;
  }
  std::uint16_t p = scheme == "https" ? 443 : 80;
  if (authority.port && !authority.port->empty()) {
    const auto number = authority.port_number();
    if (authority.port->size() > 5 || !number || *number == 0) return std::nullopt;
    p = *number;
  }
  ChannelOptions o;
  o.scheme = std::move(scheme);
  o.host = std::move(authority.host_address);
  o.port = p;
  o.authority = std::move(authority.text);
  return o;
}

}  // namespace qor::net::grpc
