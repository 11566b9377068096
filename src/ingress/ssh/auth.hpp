#pragma once
// Public-key authentication: the SSH user name selects a route (one
// environment instance, or an access target of managed agent access), the
// offered key must be granted in the grant map of that route's kind, and a
// successful login fixes what the connection may open.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/api/target.hpp"
#include "agent/core/identity.hpp"
#include "ingress/ssh/config.hpp"
#include "ingress/ssh/error.hpp"
#include "ingress/ssh/keys.hpp"

namespace qor::ingress::ssh {

// The user name parsed, with the kind of route its form names.
struct Route {
  enum class Kind : std::uint8_t {
    Instance,  // "vq:instance:{id}...": inline grants
    Target,    // "qor:target:{URN}...": agent grants
  };
  Kind kind = Kind::Instance;
  ::qor::agent_api::target::SshRoute route;
  bool operator==(const Route&) const = default;
};

// The user name as a Route; the parse failure's text otherwise.
[[nodiscard]] std::expected<Route, std::string> parse_route(std::string_view user);

// What an authenticated connection may open.
struct InstanceTarget {
  std::string instance_id;
  std::string tenant;
  std::string session_id;
  std::uint16_t port = 22;
  bool operator==(const InstanceTarget&) const = default;
};

struct BindingSessionTarget {
  ::qor::agent::Scope scope;
  std::string session_id;
  std::optional<std::uint16_t> port;
  bool operator==(const BindingSessionTarget&) const = default;
};

struct SessionTarget {
  std::variant<InstanceTarget, BindingSessionTarget> form;

  // The session id is the route's trace, else a fresh UUID v4. An instance
  // route keeps its instance id and port (default 22); a target route gets
  // the managed binding scope of `tenant`, whose failure is Invalid with the
  // agent error's display text.
  [[nodiscard]] static std::expected<SessionTarget, Error> make(const Route& route,
                                                                const std::string& tenant);

  const std::string& session_id() const;
  bool operator==(const SessionTarget&) const = default;
};

// The grant of `key` for `user`: the route and the tenant, or nothing when
// the user name does not parse or the key is not in the grant map of the
// route's kind. Reads only the grant maps.
[[nodiscard]] std::optional<std::pair<Route, std::string>> credential(const Settings& settings,
                                                                      std::string_view user,
                                                                      const Key& key);

}  // namespace qor::ingress::ssh
