#pragma once
// What the ingress was configured with and every request may read: the
// route settings (ports, static, proxy and port-host routes), the
// authenticator, the exec daemon's port and access, and the address of the
// control-plane routes' upstream. Built at start-up, then shared; after that
// nothing in it is replaced.
//
//   IngressSettings settings(authenticator, "127.0.0.1:8080", route_settings);
//   settings.with_execd_access(access);                   // before sharing only
//   co_await pipeline::authorize_handle(settings.authenticator(), head, ...);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingress/auth/authenticator.hpp"
#include "ingress/config/proxy_route.hpp"
#include "ingress/pipeline/targets.hpp"

namespace qor::ingress::files {
class ExecdAccess;
}

namespace qor::ingress::services {

class IngressSettings {
 public:
  IngressSettings(auth::IngressAuthenticator authenticator, std::string control_plane_address,
                  pipeline::RouteSettings routes);
  IngressSettings(const IngressSettings&) = delete;
  IngressSettings& operator=(const IngressSettings&) = delete;

  // Builders, for start-up only (before the settings are shared).
  IngressSettings& with_port_host_domain(std::optional<std::string> domain);
  IngressSettings& with_proxy_routes(std::vector<config::ProxyRoute> routes);
  // The exec daemon's port, whose access always needs a credential.
  IngressSettings& with_execd_port(std::optional<std::uint16_t> port);
  // The exec daemon access of environment file access; its port then is the
  // exec daemon's port, whatever with_execd_port said.
  IngressSettings& with_execd_access(std::shared_ptr<const files::ExecdAccess> access);

  const auth::IngressAuthenticator& authenticator() const { return authenticator_; }
  const pipeline::RouteSettings& route_settings() const { return routes_; }
  std::optional<std::uint16_t> execd_port() const { return execd_port_; }
  // Null unless environment file access is configured.
  const std::shared_ptr<const files::ExecdAccess>& execd_access() const { return execd_access_; }
  // "host:port" of the control-plane routes' upstream.
  const std::string& control_plane_address() const { return control_plane_address_; }

 private:
  auth::IngressAuthenticator authenticator_;
  std::string control_plane_address_;
  pipeline::RouteSettings routes_;
  std::optional<std::uint16_t> execd_port_;
  std::shared_ptr<const files::ExecdAccess> execd_access_;
};

}  // namespace qor::ingress::services
