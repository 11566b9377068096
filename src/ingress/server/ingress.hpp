#pragma once
// The ingress object: everything the request pipeline needs (route resolver,
// authenticator, route settings, client allow-list, counters and lifecycle
// flags), built once at start-up and then shared by every listener and
// connection task. After it is shared nothing in it is replaced; what changes
// at run time is atomic.
//
//   auto ingress = std::make_shared<Ingress>(resolver, store, authenticator,
//                                            direct_port, tunnel_port,
//                                            control_plane_address, static_routes);
//   ingress->with_port_host_domain(domain).with_proxy_routes(routes)
//          .with_client_acl(cidrs, allow_any);            // before sharing only
//   Reply answer = co_await ingress->handle_http(head, "127.0.0.1:5000", true);
//
// The request families that forward, upgrade or serve an agent service are
// handled by `FamilyHandler`s installed with `with_handler` before sharing; a
// family without one is answered as an unavailable upstream (or, for the
// agent families, 404 "route not found").

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingress/auth/authenticator.hpp"
#include "ingress/config/ingress_config.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/frame.hpp"
#include "ingress/pipeline/gates.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/health.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/pipeline/targets.hpp"
#include "ingress/relay/connect_stream.hpp"
#include "ingress/routing/resolver.hpp"
#include "ingress/routing/route_store.hpp"
#include "observability/trace.hpp"

namespace qor::ingress::files {
class ExecdAccess;
}

namespace qor::net::http1 {
class Exchange;
}

namespace qor::ingress::server {

using pipeline::Reply;
using pipeline::RequestHead;

// The cancellation flag of one open session: set once, by the route
// reconciler, when the route the session rides on is gone or has changed;
// closed when the session ends.
using pipeline::IngressOpenError;
using pipeline::StreamError;
using relay::ActivityClass;
using relay::IoResult;
using relay::SessionCancel;

// One open stream as the registry holds it: the route identity it was opened
// on and its cancellation flag.
struct ActiveSession {
  std::string instance_id;
  std::string workload_id;
  std::string relay_address;
  config::IpAddress target_ip;
  std::shared_ptr<SessionCancel> cancel = std::make_shared<SessionCancel>();
};

class Ingress;

// The open sessions of one ingress. Shared with every guard, so a session
// that outlives the ingress (a pooled connection freed after it) still
// unregisters from a live table.
struct SessionTable {
  std::mutex mutex;  // held only for single inserts and removals and for one scan
  std::map<std::string, ActiveSession> sessions;
  std::atomic<std::uint64_t> count{0};

  void remove(const std::string& id);
};

// Keeps one session registered and counted; removes it when dropped.
class SessionGuard {
 public:
  SessionGuard(std::shared_ptr<SessionTable> table, std::string id)
      : table_(std::move(table)), id_(std::move(id)) {}
  SessionGuard(SessionGuard&& other) noexcept = default;
  SessionGuard& operator=(SessionGuard&&) = delete;
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard();

 private:
  std::shared_ptr<SessionTable> table_;
  std::string id_;
};

// A byte stream to one environment port over a relay CONNECT stream, counted
// and registered as a session while it lives. Reading, writing and shutting
// down are those of the CONNECT stream. Dropping it closes the stream, then
// ends the session.
class IngressStream {
 public:
  IngressStream(SessionGuard session, std::shared_ptr<SessionCancel> route_cancelled,
                relay::H2ConnectStream stream)
      : session_(std::move(session)),
        route_cancelled_(std::move(route_cancelled)),
        stream_(std::move(stream)) {}
  IngressStream(IngressStream&&) noexcept = default;
  IngressStream& operator=(IngressStream&&) = delete;

  relay::H2ConnectStream& stream() { return stream_; }
  // For whoever relays over the stream: `wait_for_route_cancellation` on it
  // ends when the route goes away or the session ends.
  std::shared_ptr<SessionCancel> route_cancelled() const { return route_cancelled_; }

 private:
  // Members are destroyed bottom-up: the stream first, the session last.
  SessionGuard session_;
  std::shared_ptr<SessionCancel> route_cancelled_;
  relay::H2ConnectStream stream_;
};

template <class T>
using OpenResult = std::expected<T, IngressOpenError>;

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
};

// The handler of one request family. Installed once before the ingress is
// shared; called concurrently from every connection.
class FamilyHandler {
 public:
  virtual ~FamilyHandler() = default;
  virtual boost::asio::awaitable<Reply> handle(const Ingress& ingress, RequestCall& call) const = 0;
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
  virtual void probe(const RequestHead& head, pipeline::DispatchInputs& inputs) const = 0;
};

class Ingress {
 public:
  Ingress(routing::IngressRouteResolver resolver, std::shared_ptr<routing::RouteStore> store,
          auth::IngressAuthenticator authenticator, std::uint16_t direct_port,
          std::uint16_t tunnel_port, std::string control_plane_address,
          std::vector<config::StaticRoute> static_routes);
  Ingress(const Ingress&) = delete;
  Ingress& operator=(const Ingress&) = delete;

  // Builders, for start-up only (before the object is shared).
  Ingress& with_port_host_domain(std::optional<std::string> domain);
  Ingress& with_proxy_routes(std::vector<config::ProxyRoute> routes);
  Ingress& with_client_acl(std::vector<config::IpNetwork> cidrs, bool allow_any_client);
  // The exec daemon's port, whose access always needs a credential.
  Ingress& with_execd_port(std::optional<std::uint16_t> port);
  // The exec daemon access of environment file access; its port then is the
  // exec daemon's port, whatever with_execd_port said.
  Ingress& with_execd_access(std::shared_ptr<const files::ExecdAccess> access);
  // Null unless environment file access is configured.
  const std::shared_ptr<const files::ExecdAccess>& execd_access() const { return execd_access_; }
  // The node-relay connector every environment stream goes through.
  Ingress& with_connector(std::shared_ptr<relay::DataPlaneL4Connector> connector);
  // Installs the handler of one request family (replacing an earlier one).
  Ingress& with_handler(pipeline::Family family, std::shared_ptr<const FamilyHandler> handler);
  // The installed handler of a family, or null.
  const FamilyHandler* handler(pipeline::Family family) const;
  // The backend pool to keep informed (replacing an earlier one).
  Ingress& with_backend_pool(std::shared_ptr<const BackendPoolHooks> pool);
  // "host:port" of the control-plane routes' upstream.
  const std::string& control_plane_address() const { return control_plane_address_; }
  // Installs the probe the dispatch asks before classifying (replacing an earlier one).
  Ingress& with_dispatch_probe(std::shared_ptr<const DispatchProbe> probe);
  const DispatchProbe* dispatch_probe() const { return probe_.get(); }

  // ---- Opening streams to environments ----
  // The route of a request; an empty request id gets a fresh UUID.
  boost::asio::awaitable<OpenResult<routing::RouteHandle>> resolve_route(
      std::string request_id, std::string environment_id, std::uint16_t port,
      config::AccessKind kind) const;
  // Checks the caller's tenant (empty: no check) and wakes a paused
  // environment under the handle's deadline.
  boost::asio::awaitable<OpenResult<routing::RouteHandle>> prepare_route(routing::RouteHandle route,
                                                                         std::string tenant) const;
  // prepare_route, then an authorized active stream.
  boost::asio::awaitable<OpenResult<IngressStream>> open_resolved_stream(routing::RouteHandle route,
                                                                         std::string tenant) const;
  // Opens on the handle; a first attempt that meets a vanishing route waits
  // briefly for its replacement (or wakes the environment, for active
  // streams) and tries once more.
  boost::asio::awaitable<IoResult<IngressStream>> open_authorized_stream_with_activity(
      routing::RouteHandle route, ActivityClass activity) const;
  boost::asio::awaitable<IoResult<IngressStream>> open_authorized_stream(
      routing::RouteHandle route) const;
  // Exactly this handle: no replacement, no wake-up.
  boost::asio::awaitable<IoResult<IngressStream>> open_pinned_stream(
      routing::RouteHandle route) const;
  // One stream on exactly this handle, registered as a session.
  boost::asio::awaitable<IoResult<IngressStream>> open_current_stream(routing::RouteHandle route,
                                                                      ActivityClass activity) const;
  const routing::IngressRouteResolver& resolver() const { return resolver_; }
  const auth::IngressAuthenticator& authenticator() const { return authenticator_; }
  std::optional<std::uint16_t> execd_port() const { return execd_port_; }

  // Irreversible: readiness turns false and new streams are refused.
  void start_drain();
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  std::uint64_t active_sessions() const { return sessions_->count.load(std::memory_order_acquire); }
  // The route store has applied a full snapshot and the ingress is not draining.
  bool ready() const;
  routing::RouteChanges subscribe_route_changes() const { return store_->subscribe(); }

  // Whether a client address may connect at all.
  bool peer_allowed(const config::IpAddress& ip) const;

  // One request of the TLS or plain listener; always an answer. `peer` is
  // the client's socket address as text ("1.2.3.4:5" or "[::1]:5");
  // `exchange` is the connection's exchange, handed to the family handler
  // (null for a request without a connection). An answer with `answered`
  // set was already written by the handler.
  boost::asio::awaitable<Reply> handle_http(RequestHead head, std::string peer, bool tls,
                                            net::http1::Exchange* exchange = nullptr) const;

  // One request of the health listener, by path (without the query).
  Reply health_response(std::string_view path) const;
  // The metrics page as the health listener serves it.
  std::string metrics_page() const;

  // Registers an open session under a fresh id; the guard keeps it counted.
  [[nodiscard]] SessionGuard register_session(ActiveSession session) const;
  std::uint64_t route_forced_closes() const {
    return route_forced_closes_.load(std::memory_order_acquire);
  }

  // The route reconciler: applies every route change to the open sessions,
  // one at a time in the order they were made; a receiver that fell behind
  // cancels every session instead. Ends when the route store is gone or the
  // task is cancelled.
  static boost::asio::awaitable<void> run_route_reconciler(std::shared_ptr<const Ingress> self,
                                                           routing::RouteChanges changes);
  // Cancels the sessions of the change's environment unless its current
  // route is still running on the same runtime, relay and IP address.
  void apply_route_change(const routing::RouteChange& change) const;
  void cancel_all_sessions() const;

  const pipeline::IngressRequestMetrics& request_metrics() const { return *request_metrics_; }
  pipeline::CommandWatchMetrics& command_watch_metrics() const { return *command_watch_metrics_; }
  const pipeline::RouteSettings& route_settings() const { return settings_; }

 private:
  boost::asio::awaitable<Reply> run_frame(RequestHead head, pipeline::FrameStart frame,
                                          pipeline::RequestRecord record,
                                          observability::trace::Trace span,
                                          net::http1::Exchange* exchange) const;
  boost::asio::awaitable<Reply> dispatch(RequestHead& head, const pipeline::FrameStart& frame,
                                         bool tls, std::string_view peer,
                                         net::http1::Exchange* exchange,
                                         const observability::trace::SpanContext& span) const;
  boost::asio::awaitable<Reply> proxy_direct(RequestHead& head, const pipeline::FrameStart& frame,
                                             bool tls) const;

  routing::IngressRouteResolver resolver_;
  std::shared_ptr<routing::RouteStore> store_;
  auth::IngressAuthenticator authenticator_;
  std::string control_plane_address_;
  pipeline::RouteSettings settings_;
  std::vector<config::IpNetwork> allowed_client_cidrs_;
  bool allow_any_client_ = false;
  std::optional<std::uint16_t> execd_port_;
  std::shared_ptr<const files::ExecdAccess> execd_access_;
  std::shared_ptr<relay::DataPlaneL4Connector> connector_;
  std::array<std::shared_ptr<const FamilyHandler>, pipeline::kFamilyCount> handlers_{};
  std::shared_ptr<const BackendPoolHooks> backend_pool_;
  std::shared_ptr<const DispatchProbe> probe_;

  std::atomic<bool> draining_{false};
  mutable std::atomic<std::uint64_t> route_forced_closes_{0};
  std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
  std::shared_ptr<pipeline::IngressRequestMetrics> request_metrics_;
  std::shared_ptr<pipeline::CommandWatchMetrics> command_watch_metrics_;
};

// "1.2.3.4:5" or "[::1]:5".
std::string peer_text(std::string_view ip, std::uint16_t port, bool v6);

}  // namespace qor::ingress::server
