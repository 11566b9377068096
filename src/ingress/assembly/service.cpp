#include "ingress/assembly/service.hpp"

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "base/detailed_error.hpp"
#include "base/utf8.hpp"
#include "ingress/agent/agent_api.hpp"
#include "ingress/agent/install.hpp"
#include "ingress/assembly/agent_step.hpp"
#include "ingress/assembly/certificates.hpp"
#include "ingress/assembly/session_step.hpp"
#include "ingress/assembly/ssh_step.hpp"
#include "ingress/files/file_access.hpp"
#include "ingress/relay/connect_stream.hpp"
#include "ingress/routing/resolver.hpp"
#include "ingress/services/setup.hpp"
#include "ingress/to_environment/install.hpp"
#include "ingress/to_upstream/backend_pool.hpp"
#include "ingress/to_upstream/reverse_proxy.hpp"
#include "ingress/vornix/entrypoint.hpp"
#include "ingress/watch/session.hpp"
#include "transport/tcp_listen.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The runtime's standard TCP bind: address reuse on, the default backlog. A
// failure names the address and the variable that set it.
std::expected<tcp::acceptor, IngressError> bind_listener(const asio::any_io_executor& executor,
                                                         const transport::SocketAddress& address,
                                                         std::string_view variable) {
  auto listener = transport::bind_tcp_listener(executor, transport::to_tcp_endpoint(address),
                                               asio::socket_base::max_listen_connections);
  if (!listener) {
    return std::unexpected(
        IngressError(transport::system_error_text(listener.error()),
                     std::string(variable) + ", address " + address.to_string()));
  }
  return std::move(*listener);
}

struct Listeners {
  tcp::acceptor tls;
  tcp::acceptor plain;
  tcp::acceptor health;
};

// The three listeners, in this order; the first failure ends the binding
// and closes those already bound.
std::expected<Listeners, IngressError> bind_listeners(const asio::any_io_executor& executor,
                                                      const config::IngressConfig& config) {
  auto tls = bind_listener(executor, config.tls_bind, "QOR_DATA_PLANE_INGRESS_TLS_BIND");
  if (!tls) return std::unexpected(tls.error());
  auto plain = bind_listener(executor, config.plain_bind, "QOR_DATA_PLANE_INGRESS_PLAIN_BIND");
  if (!plain) return std::unexpected(plain.error());
  auto health = bind_listener(executor, config.health_bind, "QOR_DATA_PLANE_INGRESS_HEALTH_BIND");
  if (!health) return std::unexpected(health.error());
  return Listeners{std::move(*tls), std::move(*plain), std::move(*health)};
}

// The agent-session service when its configuration is named (null
// otherwise): the configuration checked against the ingress's and the
// account configuration, the account service connected, and the entry point
// built (which checks the rest of the configuration).
asio::awaitable<std::expected<std::shared_ptr<const vornix::VornixApi>, IngressError>>
build_session_api(const config::IngressConfig& config,
                  std::shared_ptr<const ::qor::ingress::agent::AgentApi> agent_api,
                  bool has_file_access) {
  using Out = std::expected<std::shared_ptr<const vornix::VornixApi>, IngressError>;
  auto path = side_config_path(kSessionConfigVar);
  if (!path) co_return Out(nullptr);
  const std::string file = std::string(kSessionConfigVar) + ", file " + base::path_shown(*path);
  std::optional<std::string> domain = config.port_host_domain;
  auto parts = co_await build_session_parts(std::move(*path), std::move(domain),
                                            agent_api != nullptr, has_file_access);
  if (!parts) {
    Out failed(std::unexpect, parts.error());
    co_return failed;
  }
  auto api = vornix::VornixApi::make(std::move(parts->config), agent_api->managed_handle(),
                                     std::move(parts->accounts), vornix::AccountTimeouts{},
                                     config.upload_memory_bytes);
  if (!api) {
    Out failed(std::unexpect, IngressError(api.error().display(), file));
    co_return failed;
  }
  Out built(std::move(*api));
  co_return built;
}

// The family handlers on the ingress: the backend HTTP/1.1 pool (told of
// route changes and the drain), the reverse proxy of operator routes and
// control-plane paths, the file access, the agent API with managed access,
// direct proxying with CONNECT tunnels, the command watch (which reads the
// exec-daemon port from the file access) and the agent-session entry point.
// The two pools are the service's too, for the drain to stop.
void install_handlers(const std::shared_ptr<server::Ingress>& ingress,
                      const config::IngressConfig& config, const asio::any_io_executor& executor,
                      const std::shared_ptr<async::Workers>& workers,
                      std::optional<std::shared_ptr<const files::ExecdAccess>> file_access,
                      const std::shared_ptr<const ::qor::ingress::agent::AgentApi>& agent_api,
                      const std::shared_ptr<const vornix::VornixApi>& vornix_api,
                      std::shared_ptr<to_upstream::BackendHttpPool>& backend_pool,
                      std::shared_ptr<const to_upstream::ReverseProxy>& reverse_proxy) {
  backend_pool = to_upstream::BackendHttpPool::make(to_upstream::backend_pool_config(config),
                                                    executor, workers);
  ingress->with_backend_pool(to_upstream::pool_hooks(backend_pool));
  if (file_access) ingress->with_execd_access(std::move(*file_access));
  if (vornix_api) ingress->with_upload_memory(vornix_api->upload_memory());
  const services::Setup setup = ingress->setup();
  reverse_proxy = std::make_shared<const to_upstream::ReverseProxy>(
      to_upstream::reverse_proxy_config(config), executor);
  to_upstream::install_reverse_proxy(setup, reverse_proxy);
  ::qor::ingress::agent::install(setup, agent_api);
  to_environment::install(setup, backend_pool);
  watch::install_command_watch(setup, watch::command_watch_options(config));
  if (vornix_api) vornix::install(setup, vornix_api);
}

}  // namespace

std::optional<std::string> side_config_path(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::expected<std::shared_ptr<asio::ssl::context>, IngressError> load_tls_acceptor(
    const std::string& certificate, const std::string& key) {
  auto acceptor = transport::http_server_acceptor(certificate, key, std::nullopt, {"http/1.1"});
  if (!acceptor) {
    const auto& file = acceptor.error().detail;
    std::string detail = "QOR_DATA_PLANE_INGRESS_TLS_CERT and QOR_DATA_PLANE_INGRESS_TLS_KEY";
    if (!file.empty()) {
      detail = std::string(file == certificate ? "QOR_DATA_PLANE_INGRESS_TLS_CERT"
                                               : "QOR_DATA_PLANE_INGRESS_TLS_KEY") +
               ", file " + base::path_shown(file);
    }
    return std::unexpected(IngressError(acceptor.error().display(), std::move(detail)));
  }
  return acceptor->context();
}

asio::awaitable<std::expected<IngressService, IngressError>> IngressService::bind(
    config::IngressConfig config, config::ControlConfig control,
    std::shared_ptr<async::Workers> workers) {
  std::optional<EnvironmentServicePair> none;
  auto bound = co_await bind_inner(std::move(config), std::move(control), std::move(none),
                                   std::move(workers));
  co_return bound;
}

asio::awaitable<std::expected<IngressService, IngressError>>
IngressService::bind_with_environment_service(config::IngressConfig config,
                                              config::ControlConfig control,
                                              EnvironmentServicePair pair,
                                              std::shared_ptr<async::Workers> workers) {
  std::optional<EnvironmentServicePair> given(std::move(pair));
  auto bound = co_await bind_inner(std::move(config), std::move(control), std::move(given),
                                   std::move(workers));
  co_return bound;
}

asio::awaitable<std::expected<IngressService, IngressError>> IngressService::bind_inner(
    config::IngressConfig config, config::ControlConfig control,
    std::optional<EnvironmentServicePair> pair, std::shared_ptr<async::Workers> workers) {
  using Out = std::expected<IngressService, IngressError>;
  const auto executor = co_await asio::this_coro::executor;
  // Every value below is released on the way out of a failed step, in
  // reverse order of construction; the listeners close with their sockets.

  auto listeners = bind_listeners(executor, config);
  if (!listeners) {
    Out failed(std::unexpect, listeners.error());
    co_return failed;
  }

  // The client TLS acceptor.
  auto tls_acceptor = load_tls_acceptor(config.tls_cert, config.tls_key);
  if (!tls_acceptor) {
    Out failed(std::unexpect, tls_acceptor.error());
    co_return failed;
  }
  warn_outside_validity("QOR_DATA_PLANE_INGRESS_TLS_CERT", config.tls_cert);
  warn_outside_validity("QOR_DATA_PLANE_INGRESS_NODE_TLS_CA", config.node_tls_ca);
  warn_outside_validity("QOR_DATA_PLANE_INGRESS_NODE_TLS_CLIENT_CERT", config.node_tls_client_cert);

  // The route store, subscribed to before anything can write to it, so
  // the reader sees the very first synchronization.
  auto route_store = std::make_shared<routing::RouteStore>();
  auto route_changes = route_store->subscribe();

  // The coordinator connection; nothing is contacted yet.
  if (control.tls.mode == transport::SecurityMode::Mtls) {
    warn_outside_validity("ingress_control.tls.ca", control.tls.ca);
    warn_outside_validity("ingress_control.tls.certificate", control.tls.certificate);
  }
  auto coordinator = coordinator::CoordinatorConnection::make(executor, std::move(control));
  if (!coordinator) {
    Out failed(std::unexpect, IngressError(coordinator.error().text, coordinator.error().detail));
    co_return failed;
  }

  // The route resolver, waking dormant environments through the coordinator.
  routing::IngressRouteResolver resolver(route_store);
  resolver.wait_for_absent_routes(true);
  resolver.with_demand_resolver(*coordinator);

  // The node-relay pool settings and connector.
  auto pool_config = config.h2_pool_config();
  if (!pool_config) {
    Out failed(std::unexpect, IngressError(pool_config.error().display(),
                                           "the QOR_DATA_PLANE_INGRESS_NODE_TLS_* files"));
    co_return failed;
  }
  auto connector =
      std::make_shared<relay::DataPlaneL4Connector>(executor, std::move(*pool_config), workers);

  // The authenticator, verifying credentials through the coordinator.
  auto authenticator = auth::IngressAuthenticator::with_verifier(*coordinator);

  // Environment file access; the API server's environment service is
  // its directory only when the assembly was given one.
  std::shared_ptr<const files::EnvironmentDirectory> directory;
  if (pair) directory = pair->directory;
  auto file_access = files::load_file_access(config.direct_port, std::move(directory));
  if (!file_access) {
    Out failed(std::unexpect, IngressError(file_access.error().text, file_access.error().detail));
    co_return failed;
  }

  // The agent API.
  std::shared_ptr<const ::qor::ingress::agent::AgentApi> agent_api;
  if (auto path = side_config_path(kAgentConfigVar)) {
    std::shared_ptr<::qor::agent::activator::Environment> environment;
    if (pair) environment = pair->environment;
    auto built = co_await build_agent_api(executor, *path, std::move(environment));
    if (!built) {
      Out failed(std::unexpect,
                 IngressError(built.error())
                     .about(std::string(kAgentConfigVar) + ", file " + base::path_shown(*path)));
      co_return failed;
    }
    agent_api = std::move(*built);
  }

  auto session_api = co_await build_session_api(config, agent_api, static_cast<bool>(*file_access));
  if (!session_api) {
    Out failed(std::unexpect, session_api.error());
    co_return failed;
  }
  std::shared_ptr<const vornix::VornixApi> vornix_api = std::move(*session_api);

  // The Ingress object, from copies so that `config` stays whole.
  auto ingress = std::make_shared<server::Ingress>(
      std::move(resolver), route_store, std::move(authenticator), config.direct_port,
      config.tunnel_port, config.control_plane_address, config.control_plane_routes);
  ingress->with_port_host_domain(config.port_host_domain)
      .with_proxy_routes(config.proxy_routes)
      .with_client_acl(config.allowed_client_cidrs, config.allow_any_client)
      .with_connector(connector);
  std::shared_ptr<to_upstream::BackendHttpPool> backend_pool;
  std::shared_ptr<const to_upstream::ReverseProxy> reverse_proxy;
  install_handlers(ingress, config, executor, workers, std::move(*file_access), agent_api,
                   vornix_api, backend_pool, reverse_proxy);

  // The SSH listener.
  std::vector<ListenerTask> extra_listeners;
  if (auto path = side_config_path(kSshConfigVar)) {
    const std::string file = std::string(kSshConfigVar) + ", file " + base::path_shown(*path);
    auto ssh_listener = co_await build_ssh_listener(std::move(*path), ingress, agent_api);
    if (!ssh_listener) {
      Out failed(std::unexpect, IngressError(ssh_listener.error()).about(file));
      co_return failed;
    }
    extra_listeners.push_back(std::move(*ssh_listener));
  }

  IngressService service{
      .tls_listener = std::move(listeners->tls),
      .plain_listener = std::move(listeners->plain),
      .health_listener = std::move(listeners->health),
      .config = std::move(config),
      .tls_acceptor = std::move(*tls_acceptor),
      .ingress = std::move(ingress),
      .coordinator = std::move(*coordinator),
      .route_store = std::move(route_store),
      .route_changes = std::move(route_changes),
      .agent_api = std::move(agent_api),
      .session_api = std::move(vornix_api),
      .backend_pool = std::move(backend_pool),
      .reverse_proxy = std::move(reverse_proxy),
      .connector = std::move(connector),
      .extra_listeners = std::move(extra_listeners),
      .workers = std::move(workers),
  };
  Out assembled(std::move(service));
  co_return assembled;
}

}  // namespace qor::ingress::assembly
