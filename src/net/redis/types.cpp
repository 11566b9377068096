#include "net/redis/types.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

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
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(std::string("not a URL"));
  const auto& u = *parsed;
  const std::string scheme = u.scheme();
  ConnectionInfo info;

  if (scheme == "redis" || scheme == "rediss") {
    info.tls = scheme == "rediss";
    if (!u.has_authority()) return std::unexpected(std::string("missing host"));
    if (u.host_type() == boost::urls::host_type::ipv6) {
      info.host = u.host_ipv6_address().to_string();
    } else {
      info.host = u.host_address();
    }
    if (info.host.empty()) return std::unexpected(std::string("missing host"));
    if (u.has_port()) {
      auto port = process::parse_int<std::uint16_t>(u.port());
      if (!port || *port == 0) return std::unexpected(std::string("invalid port"));
      info.port = *port;
    }
    if (u.has_userinfo()) {
      std::string user = u.user();
      if (!user.empty()) info.username = std::move(user);
      if (u.has_password()) info.password = transport::Secret(u.password());
    }
    std::string_view path = u.encoded_path();
    if (!path.empty() && path != "/") {
      auto db = parse_db(path.substr(1));
      if (!db) return std::unexpected(db.error());
      info.db = *db;
    }
    if (u.has_query() || u.has_fragment()) return std::unexpected(std::string("unexpected query"));
    return info;
  }

  if (scheme == "redis+unix" || scheme == "unix") {
    info.transport = Transport::Unix;
    info.path = u.path();
    if (info.path.empty() || info.path.front() != '/') {
      return std::unexpected(std::string("missing socket path"));
    }
    for (const auto& param : u.params()) {
      if (param.key == "db") {
        auto db = parse_db(param.value);
        if (!db) return std::unexpected(db.error());
        info.db = *db;
      } else if (param.key == "user") {
        info.username = param.value;
      } else if (param.key == "pass" || param.key == "password") {
        info.password = transport::Secret(param.value);
      } else {
        return std::unexpected(fmt::format("unknown parameter {}", param.key));
      }
    }
    return info;
  }
  return std::unexpected(std::string("not a Redis URL"));
}

std::string ConnectionInfo::address() const {
  if (transport == Transport::Unix) return path;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Connect:
      return "Redis connection failed: " + message_;
    case Kind::Io:
      return "Redis I/O error: " + message_;
    case Kind::Timeout:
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
