/*
 * Stores the start-up configuration through setters that return the object for chaining, where the
 * port of an exec daemon access wins over a plainly set one in either call order.
 */
#include "ingress/services/settings.hpp"

#include "ingress/files/execd_access.hpp"

namespace qor::ingress::services {

IngressSettings::IngressSettings(auth::IngressAuthenticator authenticator,
                                 std::string control_plane_address, pipeline::RouteSettings routes)
    : authenticator_(std::move(authenticator)),
      control_plane_address_(std::move(control_plane_address)),
      routes_(std::move(routes)) {}

IngressSettings& IngressSettings::with_port_host_domain(std::optional<std::string> domain) {
  routes_.port_host_domain = std::move(domain);
  return *this;
}

IngressSettings& IngressSettings::with_proxy_routes(std::vector<config::ProxyRoute> routes) {
  routes_.proxy_routes = std::move(routes);
  return *this;
}

IngressSettings& IngressSettings::with_execd_port(std::optional<std::uint16_t> port) {
  // With an access already set, the argument is ignored.
  execd_port_ = execd_access_ ? std::optional<std::uint16_t>(execd_access_->port()) : port;
  return *this;
}

IngressSettings& IngressSettings::with_execd_access(
    std::shared_ptr<const files::ExecdAccess> access) {
  // Read before the move below empties `access`; a null access leaves the port as it was.
  if (access) execd_port_ = access->port();
  execd_access_ = std::move(access);
  return *this;
}

}  // namespace qor::ingress::services
