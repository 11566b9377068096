#pragma once
// What the request-family handlers see of the ingress: opening streams to
// environments (resolving a route, waking a paused environment, a registered
// relay stream), the open sessions and the route reconciler that ends them,
// and the parts installed at start-up (authenticator, route settings, exec
// daemon access, the family handlers themselves). The dispatcher that calls
// the handlers (`server::Ingress`) builds on it.
//
//   auto opened = co_await ingress.open_resolved_stream(std::move(route), tenant);
//   if (opened) relay_over(std::move(*opened));
//
// Built once at start-up and then shared; after that nothing in it is
// replaced, and what changes at run time is atomic.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/byte_budget.hpp"
#include "async/task_group.hpp"
#include "ingress/auth/authenticator.hpp"
#include "ingress/config/access_kind.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/frame.hpp"
#include "ingress/pipeline/gates.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/health.hpp"
#include "ingress/pipeline/open_error.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/pipeline/watch_queues.hpp"
#include "ingress/relay/connect_stream.hpp"
#include "ingress/routing/resolver.hpp"
#include "ingress/routing/route_store.hpp"
#include "ingress/services/sessions.hpp"
#include "observability/trace.hpp"

namespace qor::ingress::files {
class ExecdAccess;
}

namespace qor::net::http1 {
class Exchange;
}

namespace qor::ingress::services {

using net::stream::StreamResult;
using pipeline::IngressOpenError;
using pipeline::Reply;
using pipeline::RequestHead;
using pipeline::StreamError;
using relay::ActivityClass;

template <class T>
using OpenResult = std::expected<T, IngressOpenError>;

class IngressServices;

// One request as a family handler sees it, inside the request frame.
struct RequestCall {
  RequestHead& head;
  const pipeline::FrameStart& frame;
  const pipeline::Dispatch& decided;  // the classification (the proxy route, ...)
  bool tls;
  std::string_view peer;  // "1.2.3.4:5" or "[::1]:5"
  // The connection's exchange: the handler may read the request body from
  // it, answer it itself (and then return a Reply with `answered` set) or take
  // the connection over for an upgrade. Null when the request came without a
  // connection; a handler that needs one answers 502 then.
  net::http1::Exchange* exchange;
  // The request's server span, whose context goes on with forwarded requests.
  const observability::trace::SpanContext& span;
  // Where a tunnel or an upgraded connection runs once the request has
  // handed it over: the ingress's tasks, which its drain joins.
  async::TaskGroup& tasks;
  // The head as the frame read it (see pipeline/request_view.hpp); null
  // when the head was changed for this call (its target rewritten), so that
  // what is needed of it is read from the head itself.
  const pipeline::RequestView* view = nullptr;
};

// The handler of one request family. Installed once before the ingress is
// shared; called concurrently from every connection.
class FamilyHandler {
 public:
  virtual ~FamilyHandler() = default;
  virtual boost::asio::awaitable<Reply> handle(const IngressServices& ingress,
                                               RequestCall& call) const = 0;
};

// A pooled backend client the ingress keeps informed: every route change of
// an environment invalidates its connections, draining (and a route change
// feed that fell behind) clears them, and the metrics page reads its counters.
class BackendPoolHooks {
 public:
  virtual ~BackendPoolHooks() = default;
  virtual void invalidate_instance(std::string_view instance_id) const = 0;
  virtual void clear() const = 0;
  virtual void fill_metrics(pipeline::MetricsSnapshot& snapshot) const = 0;
};

// Fills the classification inputs that depend on parts installed at start-up
// (the agent API, managed access): asked by the dispatch before it classifies.
class DispatchProbe {
 public:
  virtual ~DispatchProbe() = default;
  virtual void probe(const RequestHead& head, const pipeline::RequestView& view,
                     pipeline::DispatchInputs& inputs) const = 0;
};

class IngressServices {
 public:
  IngressServices(routing::IngressRouteResolver resolver,
                  std::shared_ptr<routing::RouteStore> store,
                  auth::IngressAuthenticator authenticator, std::string control_plane_address,
                  pipeline::RouteSettings settings);
  IngressServices(const IngressServices&) = delete;
  IngressServices& operator=(const IngressServices&) = delete;

  // Builders, for start-up only (before the object is shared).
  IngressServices& with_port_host_domain(std::optional<std::string> domain);
  IngressServices& with_proxy_routes(std::vector<config::ProxyRoute> routes);
  // The exec daemon's port, whose access always needs a credential.
  IngressServices& with_execd_port(std::optional<std::uint16_t> port);
  // The exec daemon access of environment file access; its port then is the
  // exec daemon's port, whatever with_execd_port said.
  IngressServices& with_execd_access(std::shared_ptr<const files::ExecdAccess> access);
  // The node-relay connector every environment stream goes through.
  IngressServices& with_connector(std::shared_ptr<relay::DataPlaneL4Connector> connector);
  // Installs the handler of one request family (replacing an earlier one).
  IngressServices& with_handler(pipeline::Family family,
                                std::shared_ptr<const FamilyHandler> handler);
  // The backend pool to keep informed (replacing an earlier one).
  IngressServices& with_backend_pool(std::shared_ptr<const BackendPoolHooks> pool);
  // Installs the probe the dispatch asks before classifying (replacing an earlier one).
  IngressServices& with_dispatch_probe(std::shared_ptr<const DispatchProbe> probe);
  // The memory budget of the agent-session uploads, for the metrics page.
  IngressServices& with_upload_memory(std::shared_ptr<const async::ByteBudget> budget);

  // Null unless environment file access is configured.
  const std::shared_ptr<const files::ExecdAccess>& execd_access() const { return execd_access_; }
  // The installed handler of a family, or null.
  const FamilyHandler* handler(pipeline::Family family) const;
  // "host:port" of the control-plane routes' upstream.
  const std::string& control_plane_address() const { return control_plane_address_; }
  const DispatchProbe* dispatch_probe() const { return probe_.get(); }
  const routing::IngressRouteResolver& resolver() const { return resolver_; }
  const auth::IngressAuthenticator& authenticator() const { return authenticator_; }
  std::optional<std::uint16_t> execd_port() const { return execd_port_; }
  const pipeline::RouteSettings& route_settings() const { return settings_; }
  pipeline::CommandWatchMetrics& command_watch_metrics() const { return *command_watch_metrics_; }
  // What all command-watch connections hold queued for their clients.
  const std::shared_ptr<pipeline::WatchQueueMemory>& command_watch_queues() const {
    return command_watch_queues_;
  }

  // ---- Opening streams to environments ----
  // The route of a request; an empty request id gets a fresh UUID.
  boost::asio::awaitable<OpenResult<routing::RouteHandle>> resolve_route(
      std::string request_id, std::string environment_id, std::uint16_t port,
      config::AccessKind kind) const;
  // Checks the caller's tenant (empty: no check) and wakes a paused
  // environment under the handle's deadline.
  boost::asio::awaitable<OpenResult<routing::RouteHandle>> prepare_route(routing::RouteHandle route,
                                                                         std::string tenant) const;
  // Whether prepare_route would hand the route back as it is: the tenant
  // (empty: no check) owns it and its environment is awake.
  static bool is_prepared(const routing::RouteHandle& route, std::string_view tenant) {
    return (tenant.empty() || tenant == route.tenant_id) && !route.needs_wake;
  }
  // prepare_route, then an authorized active stream.
  boost::asio::awaitable<OpenResult<IngressStream>> open_resolved_stream(routing::RouteHandle route,
                                                                         std::string tenant) const;
  // Opens on the handle; a first attempt that meets a vanishing route waits
  // briefly for its replacement (or wakes the environment, for active
  // streams) and tries once more.
  boost::asio::awaitable<StreamResult<IngressStream>> open_authorized_stream_with_activity(
      routing::RouteHandle route, ActivityClass activity) const;
  boost::asio::awaitable<StreamResult<IngressStream>> open_authorized_stream(
      routing::RouteHandle route) const;
  // One stream on exactly this handle, registered as a session.
  boost::asio::awaitable<StreamResult<IngressStream>> open_current_stream(
      routing::RouteHandle route, ActivityClass activity) const;

  // ---- Draining and the open sessions ----
  // Irreversible: readiness turns false and new streams are refused.
  void start_drain();
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  std::uint64_t active_sessions() const { return sessions_->count.value(); }
  // The count of open sessions, for a wait until none is left; it lives as
  // long as these services.
  const async::ActiveCount& open_sessions() const { return sessions_->count; }
  routing::RouteChanges subscribe_route_changes() const { return store_->subscribe(); }

  // Registers an open session under a fresh id; the guard keeps it counted.
  [[nodiscard]] SessionGuard register_session(ActiveSession session) const;
  std::uint64_t route_forced_closes() const {
    return route_forced_closes_.load(std::memory_order_acquire);
  }

  // The route reconciler: applies every route change to the open sessions,
  // one at a time in the order they were made; a receiver that fell behind
  // cancels every session instead. Ends when the route store is gone or the
  // task is cancelled.
  static boost::asio::awaitable<void> run_route_reconciler(
      std::shared_ptr<const IngressServices> self, routing::RouteChanges changes);
  // Cancels the sessions of the change's environment unless its current
  // route is still running on the same runtime, relay and IP address.
  void apply_route_change(const routing::RouteChange& change) const;
  void cancel_all_sessions() const;

  // ---- Work that outlives its request ----
  // Tunnels, upgraded connections, command-watch sessions and upstream
  // watches leave the request (and the listener's connection) that started
  // them; they run here, and the drain cancels and joins them.
  async::TaskGroup& tasks() const { return tasks_; }
  // The graceful closes of the relay streams such work dropped (the
  // connector's group), which the drain joins after it; none without a
  // connector.
  async::TaskGroup* relay_closes() const;

 protected:
  // For the metrics page.
  const routing::RouteStore& store() const { return *store_; }
  const relay::DataPlaneL4Connector* connector() const { return connector_.get(); }
  const BackendPoolHooks* backend_pool() const { return backend_pool_.get(); }
  const async::ByteBudget* upload_memory() const { return upload_memory_.get(); }

 private:
  // resolve_route's road for a route the store does not hold yet.
  boost::asio::awaitable<OpenResult<routing::RouteHandle>> resolve_waiting(
      std::string request_id, std::string environment_id, std::uint16_t port,
      config::AccessKind kind) const;

  routing::IngressRouteResolver resolver_;
  std::shared_ptr<routing::RouteStore> store_;
  auth::IngressAuthenticator authenticator_;
  std::string control_plane_address_;
  pipeline::RouteSettings settings_;
  std::optional<std::uint16_t> execd_port_;
  std::shared_ptr<const files::ExecdAccess> execd_access_;
  std::shared_ptr<relay::DataPlaneL4Connector> connector_;
  std::array<std::shared_ptr<const FamilyHandler>, pipeline::kFamilyCount> handlers_{};
  std::shared_ptr<const BackendPoolHooks> backend_pool_;
  std::shared_ptr<const DispatchProbe> probe_;
  std::shared_ptr<const async::ByteBudget> upload_memory_;

  std::atomic<bool> draining_{false};
  mutable std::atomic<std::uint64_t> route_forced_closes_{0};
  std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
  std::shared_ptr<pipeline::CommandWatchMetrics> command_watch_metrics_;
  std::shared_ptr<pipeline::WatchQueueMemory> command_watch_queues_ =
      std::make_shared<pipeline::WatchQueueMemory>();
  // Tunnels, watches and upgrades.
  mutable async::TaskGroup tasks_{"data_plane_gateway::ingress::server"};
};

}  // namespace qor::ingress::services
