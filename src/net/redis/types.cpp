/*
 * Parses Redis URLs into connection settings and puts errors into words. The scheme picks one of
 * two paths in parse(): the network form takes its settings from authority and path, the socket
 * form from path and query. Both return at the first bad part, so a caller gets either a complete
 * ConnectionInfo or a short reason. For errors, cause() gives fixed texts while display() may
 * include the message.
 */
#include "net/redis/types.hpp"

#include <fmt/format.h>

#include "base/percent.hpp"
#include "base/uri.hpp"
#include "process/parse.hpp"

namespace qor::net::redis {
namespace {

[[nodiscard]] std::expected<std::int64_t, std::string> parse_db(std::string_view text) {
  auto db = process::parse_int<std::int64_t>(text);
  if (!db || *db < 0) return std::unexpected(std::string("invalid database number"));
  return *db;
}

}  // namespace

std::expected<ConnectionInfo, std::string> ConnectionInfo::parse(std::string_view url) {
  auto parsed = base::parse_uri(url);
  if (!parsed) return std::unexpected(std::string("not a URL"));
  const auto& u = *parsed;
  const std::string& scheme = u.scheme;
  ConnectionInfo info;

  if (scheme == "redis" || scheme == "rediss") {
    info.tls = scheme == "rediss";
    if (!u.authority) return std::unexpected(std::string("missing host"));
    const auto& authority = *u.authority;
    info.host = authority.host_address;
    // An authority can be present and still name no host, as with only a port, so both cases are
    // checked.
    if (info.host.empty()) return std::unexpected(std::string("missing host"));
    if (authority.port) {
      auto port = process::parse_int<std::uint16_t>(*authority.port);
      if (!port || *port == 0) return std::unexpected(std::string("invalid port"));
      info.port = *port;
    }
    if (authority.userinfo) {
      if (!authority.user.empty()) info.username = authority.user;
      if (authority.password) info.password = transport::Secret(*authority.password);
    }
    std::string_view path = u.path;
    // No path and a bare "/" both keep database 0; "/2" passes "2" to parse_db.
    if (!path.empty() && path != "/") {
      auto db = parse_db(path.substr(1));
      if (!db) return std::unexpected(db.error());
      info.db = *db;
    }
    if (u.query || u.fragment) return std::unexpected(std::string("unexpected query"));
    return info;
  }

  if (scheme == "redis+unix" || scheme == "unix") {
    info.transport = Transport::Unix;
    info.path = base::percent_decode(u.path);
    if (info.path.empty() || info.path.front() != '/') {
      return std::unexpected(std::string("missing socket path"));
    }
    // Parameters read as a form: "+" is a space, escapes decoded.
    std::string_view query = u.query ? std::string_view(*u.query) : std::string_view();
    // Runs until the break at the last item. For "db=2&user=app" the first "&" is at 4, so "db=2"
    // is handled, five characters are dropped and "user=app" is left. Splitting comes before
    // decoding, so an escaped "&" stays inside its value. A repeated key overwrites the earlier
    // one, and an empty item counts as an unknown parameter.
    while (u.query) {
      const auto amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      const auto eq = item.find('=');
      const std::string key = base::form_decode_bytes(item.substr(0, eq));
      const std::string value = eq == std::string_view::npos
                                    ? std::string()
                                    : base::form_decode_bytes(item.substr(eq + 1));
      if (key == "db") {
        auto db = parse_db(value);
        if (!db) return std::unexpected(db.error());
        info.db = *db;
      } else if (key == "user") {
        info.username = value;
      } else if (key == "pass" || key == "password") {
        info.password = transport::Secret(value);
      } else {
        return std::unexpected(fmt::format("unknown parameter {}", key));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return info;
  }
  return std::unexpected(std::string("not a Redis URL"));
}

std::string ConnectionInfo::address() const {
  if (transport == Transport::Unix) return path;
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // becomes "[::1]:6379".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string_view cause(const RedisError& error) {
  const std::string& m = error.message();
  switch (error.kind()) {
    case RedisError::Kind::Connect:
      // Connect errors are told apart by their message alone. If the wording where they are made
      // changes, these cases fall through to "peer unreachable".
      if (m == kAuthenticationFailed) return "authentication refused";
      if (m.starts_with("database selection failed")) return "database selection refused";
      return "peer unreachable";
    case RedisError::Kind::Io:
    case RedisError::Kind::Closed:
      return "connection lost";
    case RedisError::Kind::Timeout:
      return "timed out";
    case RedisError::Kind::Protocol:
      return "protocol error";
    case RedisError::Kind::Server:
      // A server that wants a password and got none (or one of an ACL user
      // without the right) answers the first command with these.
      if (m.starts_with("NOAUTH") || m.starts_with("WRONGPASS") || m.starts_with("NOPERM")) {
        return "authentication refused";
      }
      return "error reply";
  }
  // Reached only by a kind value outside the enum.
  return "error reply";
}

std::string RedisError::display() const {
  switch (kind_) {
    case Kind::Connect:
      return "Redis connection failed: " + message_;
    case Kind::Io:
      return "Redis I/O error: " + message_;
    case Kind::Timeout:
      // The message is left out here and for Closed; the kind says enough.
      return "Redis operation timed out";
    case Kind::Protocol:
      return "Redis protocol error: " + message_;
    case Kind::Server:
      return "Redis error reply: " + message_;
    case Kind::Closed:
      return "Redis connection closed";
  }
  return message_;
}

}  // namespace qor::net::redis
