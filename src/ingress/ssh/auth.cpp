/*
 * Turns an SSH user name and an offered key into a route and tenant, then into what the connection
 * may open. The lookup in credential comes first; the route and tenant it yields are the inputs
 * SessionTarget::make needs. No state is kept between calls.
 */
#include "ingress/ssh/auth.hpp"

#include "agent/api/managed.hpp"
#include "transport/request.hpp"

namespace qor::ingress::ssh {

namespace target = ::qor::agent_api::target;

std::expected<Route, std::string> parse_route(std::string_view user) {
  auto parsed = target::parse_ssh_route(user);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The route parser accepts exactly two forms; the prefix tells them apart,
  // also when a target-form name carries an instance URN.
  const Route::Kind kind =
      user.starts_with("qor:target:") ? Route::Kind::Target : Route::Kind::Instance;
  return Route{kind, std::move(*parsed)};
}

std::expected<SessionTarget, Error> SessionTarget::make(const Route& route,
                                                        const std::string& tenant) {
  // Without a trace each call draws a new id, so two targets made from one route compare unequal.
  std::string session_id = route.route.trace ? *route.route.trace : transport::new_uuid_v4();
  if (route.kind == Route::Kind::Instance) {
    // The kind comes from the name's prefix, the variant from the parser; a disagreement ends as
    // Invalid.
    const auto* instance = std::get_if<target::Instance>(&route.route.target);
    if (instance == nullptr) {
      return std::unexpected(Error::invalid("SSH username must select instance or target"));
    }
    return SessionTarget{
        InstanceTarget{instance->id, tenant, std::move(session_id), route.route.port.value_or(22)}};
  }
  auto scope = ::qor::agent_api::managed::ManagedService::binding_scope(tenant, route.route.target);
  if (!scope) return std::unexpected(Error::invalid(scope.error().display()));
  // A missing port stays unset here, while the instance form fills in 22.
  return SessionTarget{
      BindingSessionTarget{std::move(*scope), std::move(session_id), route.route.port}};
}

const std::string& SessionTarget::session_id() const {
  // The explicit reference return type matters: a deduced one would return a copy and leave the
  // caller's reference dangling.
  return std::visit([](const auto& f) -> const std::string& { return f.session_id; }, form);
}

std::optional<std::pair<Route, std::string>> credential(const Settings& settings,
                                                        std::string_view user, const Key& key) {
  auto route = parse_route(user);
  if (!route) return std::nullopt;
  // A key granted only in inline_grants gets nothing for a "qor:target:" name.
  const Grants& grants =
      route->kind == Route::Kind::Instance ? settings.inline_grants : settings.agent_grants;
  const std::string* tenant = grants.find(key.fingerprint());
  if (tenant == nullptr) return std::nullopt;
  return std::make_pair(std::move(*route), *tenant);
}

}  // namespace qor::ingress::ssh
