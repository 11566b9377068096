#pragma once
// The assembled ingress: its three client-facing listeners bound, the client
// TLS acceptor loaded, and the route store, coordinator connection, route
// resolver, node-relay connector, authenticator and optional services built
// and wired into one shared `Ingress`. The assembly is one pass in a fixed
// order; the first failing step ends it, and whatever was built (bound
// listeners included) is released before the error is returned.
// Includes Asio: include it only from the process entry and tests.
//
//   auto service = co_await IngressService::bind(std::move(config), std::move(control));
//   if (!service) co_return std::unexpected(service.error().display());
//   auto result = co_await serve(std::move(*service), shutdown_trigger);

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ingress/assembly/accept.hpp"
#include "ingress/assembly/error.hpp"
#include "ingress/config/control_config.hpp"
#include "ingress/config/ingress_config.hpp"
#include "ingress/coordinator/coordinator_connection.hpp"
#include "ingress/files/directory.hpp"
#include "ingress/routing/route_store.hpp"
#include "ingress/server/ingress.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qor::agent::activator {
class Environment;
}  // namespace qor::agent::activator

namespace qor::ingress::agent {
class AgentApi;
}  // namespace qor::ingress::agent

namespace qor::ingress::vornix {
class VornixApi;
}  // namespace qor::ingress::vornix

namespace qor::ingress::to_upstream {
class BackendHttpPool;
class ReverseProxy;
}  // namespace qor::ingress::to_upstream

namespace qor::ingress::relay {
class DataPlaneL4Connector;
}  // namespace qor::ingress::relay

namespace qor::ingress::assembly {

// The side configurations that switch optional services on.
inline constexpr const char* kFilesConfigVar = "QOR_ENVIRONMENT_FILES_CONFIG";
inline constexpr const char* kAgentConfigVar = "QOR_AGENT_CONFIG";
inline constexpr const char* kSessionConfigVar = "QOR_VORNIX_CONFIG";
inline constexpr const char* kSshConfigVar = "QOR_SSH_CONFIG";

// The service this build cannot start yet: a set variable stops the
// assembly with this text instead of running without what was asked for.

// The API server's environment service as the ingress may use it: the
// environment interface of the embedded activator, and the directory that
// tells environment file access whose environment is whose.
struct EnvironmentServicePair {
  std::shared_ptr<::qor::agent::activator::Environment> environment;
  std::shared_ptr<const files::EnvironmentDirectory> directory;
};

// A listener of its own (the SSH terminal listener is one): runs until the
// stop signal turns true, then ends with success; an error ends the ingress.
using ListenerTask = std::function<boost::asio::awaitable<std::expected<void, IngressError>>(
    async::WatchReceiver<bool>)>;

struct IngressService {
  boost::asio::ip::tcp::acceptor tls_listener;
  boost::asio::ip::tcp::acceptor plain_listener;
  boost::asio::ip::tcp::acceptor health_listener;
  config::IngressConfig config;
  std::shared_ptr<boost::asio::ssl::context> tls_acceptor;
  std::shared_ptr<server::Ingress> ingress;
  std::shared_ptr<coordinator::CoordinatorConnection> coordinator;
  std::shared_ptr<routing::RouteStore> route_store;
  routing::RouteChanges route_changes;
  // The agent API installed on `ingress`, when one is configured.
  std::shared_ptr<const ::qor::ingress::agent::AgentApi> agent_api;
  // The agent-session entry point installed on `ingress`, when one is
  // configured: the drain cancels and joins its bridges, then stops its
  // account service.
  std::shared_ptr<const vornix::VornixApi> session_api;
  // The pools installed on `ingress`, which the drain stops once no request
  // is left: the backend pool of environment ports, the reverse proxy's pool
  // of upstream origins, and the node-relay connector's pools.
  std::shared_ptr<to_upstream::BackendHttpPool> backend_pool;
  std::shared_ptr<const to_upstream::ReverseProxy> reverse_proxy;
  std::shared_ptr<relay::DataPlaneL4Connector> connector;
  // Run before the TLS listener, each with a reader of the stop signal.
  std::vector<ListenerTask> extra_listeners;
  // The loops client connections live on, with their relay and backend pool
  // shares; without them connections have strands on the shared runtime.
  std::shared_ptr<async::Workers> workers;

  // The assembly without the API server's environment service. With
  // `workers` the client connections, the relay pool and the backend pool
  // get one share per worker loop.
  [[nodiscard]] static boost::asio::awaitable<std::expected<IngressService, IngressError>> bind(
      config::IngressConfig config, config::ControlConfig control,
      std::shared_ptr<async::Workers> workers = nullptr);
  // The same with the environment service, offered to the steps that use it.
  [[nodiscard]] static boost::asio::awaitable<std::expected<IngressService, IngressError>>
  bind_with_environment_service(config::IngressConfig config, config::ControlConfig control,
                                EnvironmentServicePair pair,
                                std::shared_ptr<async::Workers> workers = nullptr);
  [[nodiscard]] static boost::asio::awaitable<std::expected<IngressService, IngressError>>
  bind_inner(config::IngressConfig config, config::ControlConfig control,
             std::optional<EnvironmentServicePair> pair,
             std::shared_ptr<async::Workers> workers = nullptr);
};

// The client-facing TLS acceptor: the PEM certificate chain and key, no
// client certificates, ALPN "http/1.1". The builder's error text unchanged.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, IngressError>
load_tls_acceptor(const std::string& certificate, const std::string& key);

// An optional side-configuration variable: its value when present and valid
// UTF-8, otherwise nothing (no message either way).
std::optional<std::string> side_config_path(const char* variable);

}  // namespace qor::ingress::assembly
