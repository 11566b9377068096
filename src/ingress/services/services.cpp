#include "ingress/services/services.hpp"

#include <variant>

#include "async/broadcast.hpp"
#include "ingress/files/execd_access.hpp"
#include "observability/log.hpp"
#include "transport/request.hpp"

namespace qor::ingress::services {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kServerTarget = "data_plane_gateway::ingress::server";

}  // namespace

IngressServices::IngressServices(routing::IngressRouteResolver resolver,
                                 std::shared_ptr<routing::RouteStore> store,
                                 auth::IngressAuthenticator authenticator,
                                 std::string control_plane_address,
                                 pipeline::RouteSettings settings)
    : resolver_(std::move(resolver)),
      store_(std::move(store)),
      authenticator_(std::move(authenticator)),
      control_plane_address_(std::move(control_plane_address)),
      settings_(std::move(settings)),
      command_watch_metrics_(std::make_shared<pipeline::CommandWatchMetrics>()) {}

IngressServices& IngressServices::with_port_host_domain(std::optional<std::string> domain) {
  settings_.port_host_domain = std::move(domain);
  return *this;
}

IngressServices& IngressServices::with_proxy_routes(std::vector<config::ProxyRoute> routes) {
  settings_.proxy_routes = std::move(routes);
  return *this;
}

IngressServices& IngressServices::with_execd_port(std::optional<std::uint16_t> port) {
  execd_port_ = execd_access_ ? std::optional<std::uint16_t>(execd_access_->port()) : port;
  return *this;
}

IngressServices& IngressServices::with_execd_access(
    std::shared_ptr<const files::ExecdAccess> access) {
  if (access) execd_port_ = access->port();
  execd_access_ = std::move(access);
  return *this;
}

IngressServices& IngressServices::with_connector(
    std::shared_ptr<relay::DataPlaneL4Connector> connector) {
  connector_ = std::move(connector);
  return *this;
}

async::TaskGroup* IngressServices::relay_closes() const {
  return connector_ ? &connector_->closes() : nullptr;
}

IngressServices& IngressServices::with_handler(pipeline::Family family,
                                               std::shared_ptr<const FamilyHandler> handler) {
  handlers_.at(static_cast<std::size_t>(family)) = std::move(handler);
  return *this;
}

const FamilyHandler* IngressServices::handler(pipeline::Family family) const {
  return handlers_.at(static_cast<std::size_t>(family)).get();
}

IngressServices& IngressServices::with_upload_memory(
    std::shared_ptr<const async::ByteBudget> budget) {
  upload_memory_ = std::move(budget);
  return *this;
}

IngressServices& IngressServices::with_backend_pool(std::shared_ptr<const BackendPoolHooks> pool) {
  backend_pool_ = std::move(pool);
  return *this;
}

IngressServices& IngressServices::with_dispatch_probe(std::shared_ptr<const DispatchProbe> probe) {
  probe_ = std::move(probe);
  return *this;
}

void IngressServices::start_drain() {
  draining_.store(true, std::memory_order_release);
  if (backend_pool_) backend_pool_->clear();
}

SessionGuard IngressServices::register_session(ActiveSession session) const {
  std::string id = transport::new_uuid_v4();
  // Counted before it is listed, so the count never falls below the entries.
  sessions_->count.add();
  SessionGuard guard(sessions_, id);
  std::optional<ActiveSession> replaced;
  {
    std::lock_guard lock(sessions_->mutex);
    auto [it, inserted] = sessions_->sessions.try_emplace(id, std::move(session));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(session);
    }
  }
  if (replaced && replaced->cancel) replaced->cancel->close();
  return guard;
}

void IngressServices::apply_route_change(const routing::RouteChange& change) const {
  if (backend_pool_) backend_pool_->invalidate_instance(change.key);
  std::lock_guard lock(sessions_->mutex);
  for (auto& [id, session] : sessions_->sessions) {
    if (session.instance_id != change.key) continue;
    if (still_current(session, change.current)) continue;
    if (session.cancel->set()) route_forced_closes_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void IngressServices::cancel_all_sessions() const {
  if (backend_pool_) backend_pool_->clear();
  std::lock_guard lock(sessions_->mutex);
  for (auto& [id, session] : sessions_->sessions) {
    if (session.cancel->set()) route_forced_closes_.fetch_add(1, std::memory_order_acq_rel);
  }
}

asio::awaitable<void> IngressServices::run_route_reconciler(
    std::shared_ptr<const IngressServices> self, routing::RouteChanges changes) {
  for (;;) {
    auto received = co_await changes.recv();
    if (!received || std::holds_alternative<async::Closed>(*received)) co_return;
    if (const auto* lagged = std::get_if<async::Lagged>(&*received)) {
      // The dropped changes are not replayed: closing every session stands in
      // for them.
      QOR_WARN(kServerTarget, "route change consumer lagged; closing all active sessions",
               {"skipped", lagged->missed});
      self->cancel_all_sessions();
      continue;
    }
    self->apply_route_change(std::get<routing::RouteChange>(*received));
  }
}

}  // namespace qor::ingress::services
