#pragma once
// The ingress object: the dispatch of every request of the TLS and plain
// listeners (and the health listener's pages) over the parts it holds, built
// once at start-up and then shared by every listener and connection task.
// After it is shared nothing in it is replaced; what changes at run time is
// atomic.
//
//   auto ingress = std::make_shared<Ingress>(resolver, store, authenticator,
//                                            direct_port, tunnel_port,
//                                            control_plane_address, static_routes);
//   ingress->with_port_host_domain(domain).with_proxy_routes(routes)
//          .with_client_acl(cidrs, allow_any);            // before sharing only
//   to_environment::install(ingress->setup(), pool);      // the family handlers
//   Reply answer = co_await ingress->handle_http(head, "127.0.0.1:5000", true);
//
// Its parts, each of one kind (services/):
//   streams()   opening streams to environments (services::EnvironmentStreams);
//   sessions()  the open sessions, which route changes end (services::SessionTable);
//   settings()  the route settings, authenticator and exec daemon access;
//   drain()     whether it drains, and the tasks the drain joins;
//   families()  the handlers of the request families and the dispatch probe.
// The request families that forward, upgrade or serve an agent service are
// handled by `services::FamilyHandler`s, which installers put in the family
// table before sharing, built with the parts each uses (`setup()`); a family
// without one is answered as an unavailable upstream (or, for the agent
// families, 404 "route not found"). The ingress itself adds the dispatch,
// the client allow-list, the route reconciler, the drain's start and the
// health and metrics pages.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ingress/auth/authenticator.hpp"
#include "ingress/config/ingress_config.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/frame.hpp"
#include "ingress/routing/resolver.hpp"
#include "ingress/routing/route_store.hpp"
#include "ingress/services/drain.hpp"
#include "ingress/services/family.hpp"
#include "ingress/services/sessions.hpp"
#include "ingress/services/settings.hpp"
#include "ingress/services/setup.hpp"
#include "ingress/services/streams.hpp"
#include "observability/trace.hpp"

namespace qor::async {
class ByteBudget;
}  // namespace qor::async

namespace qor::ingress::pipeline {
class FrameExchange;
}  // namespace qor::ingress::pipeline

namespace qor::net::http1 {
class Exchange;
}

namespace qor::ingress::server {

class Ingress {
 public:
  Ingress(routing::IngressRouteResolver resolver, std::shared_ptr<routing::RouteStore> store,
          auth::IngressAuthenticator authenticator, std::uint16_t direct_port,
          std::uint16_t tunnel_port, std::string control_plane_address,
          std::vector<config::StaticRoute> static_routes);
  Ingress(const Ingress&) = delete;
  Ingress& operator=(const Ingress&) = delete;

  // Builders, for start-up only (before the object is shared).
  Ingress& with_client_acl(std::vector<config::IpNetwork> cidrs, bool allow_any_client);
  Ingress& with_port_host_domain(std::optional<std::string> domain);
  Ingress& with_proxy_routes(std::vector<config::ProxyRoute> routes);
  // The exec daemon's port, whose access always needs a credential.
  Ingress& with_execd_port(std::optional<std::uint16_t> port);
  // The exec daemon access of environment file access (its port then is the
  // exec daemon's port).
  Ingress& with_execd_access(std::shared_ptr<const files::ExecdAccess> access);
  // The node-relay connector every environment stream goes through.
  Ingress& with_connector(std::shared_ptr<relay::DataPlaneL4Connector> connector);
  // The backend pool to keep informed of route changes and the drain
  // (replacing an earlier one).
  Ingress& with_backend_pool(std::shared_ptr<const services::BackendPoolHooks> pool);
  // The memory budget of the agent-session uploads, for the metrics page.
  Ingress& with_upload_memory(std::shared_ptr<const async::ByteBudget> budget);
  // What the installers of the family handlers see; before sharing.
  services::Setup setup();

  // The parts.
  const services::EnvironmentStreams& streams() const { return *streams_; }
  services::SessionTable& sessions() const { return *sessions_; }
  const services::IngressSettings& settings() const { return *settings_; }
  const services::Drain& drain() const { return *drain_; }
  services::FamilyTable& families() { return families_; }
  const services::FamilyTable& families() const { return families_; }
  pipeline::CommandWatchMetrics& command_watch_metrics() const { return *command_watch_metrics_; }
  // What all command-watch connections hold queued for their clients.
  const std::shared_ptr<pipeline::WatchQueueMemory>& command_watch_queues() const {
    return command_watch_queues_;
  }

  // Irreversible: readiness turns false, new streams are refused and the
  // backend pool is cleared.
  void start_drain();
  bool draining() const { return drain_->draining(); }

  // The route reconciler: applies every route change to the open sessions
  // and the backend pool, one at a time in the order they were made; a
  // receiver that fell behind cancels every session instead. Ends when the
  // route store is gone or the task is cancelled.
  static boost::asio::awaitable<void> run_route_reconciler(std::shared_ptr<const Ingress> self,
                                                           routing::RouteChanges changes);
  // Invalidates the backend pool's connections of the change's environment
  // and cancels its sessions unless its current route is still running on
  // the same runtime, relay and IP address.
  void apply_route_change(const routing::RouteChange& change) const;
  void cancel_all_sessions() const;

  // The route store has applied a full snapshot and the ingress is not draining.
  bool ready() const;

  // Whether a client address may connect at all.
  bool peer_allowed(const config::IpAddress& ip) const;

  // One request of the TLS or plain listener; always an answer. `peer` is
  // the client's socket address as text ("1.2.3.4:5" or "[::1]:5");
  // `exchange` is the connection's exchange, handed to the family handler
  // (null for a request without a connection). An answer with `answered`
  // set was already written by the handler.
  boost::asio::awaitable<pipeline::Reply> handle_http(
      pipeline::RequestHead head, std::string peer, bool tls,
      net::http1::Exchange* exchange = nullptr) const;
  // The client's socket address as handle_http's `peer` names it: given as
  // that text, or as the connection's endpoint, written out only when
  // something reads it (an answer closed at once that no log line records
  // never does).
  class PeerName {
   public:
    explicit PeerName(std::string text) : text_(std::move(text)) {}
    explicit PeerName(std::optional<boost::asio::ip::tcp::endpoint> endpoint)
        : endpoint_(endpoint) {}
    // The text, made now if it was not given; empty without either.
    std::string take();

   private:
    std::string text_;
    std::optional<boost::asio::ip::tcp::endpoint> endpoint_;
  };

  // As handle_http, but an answer decided without waiting (the router's
  // own, a refusal) comes back as it is, with no coroutine made for it;
  // any other as the awaitable that gives it.
  using Started = std::variant<pipeline::Reply, boost::asio::awaitable<pipeline::Reply>>;
  Started start_http(pipeline::RequestHead head, PeerName peer, bool tls,
                     net::http1::Exchange* exchange = nullptr) const;

  // One request of the health listener, by path (without the query).
  pipeline::Reply health_response(std::string_view path) const;
  // The metrics page as the health listener serves it.
  std::string metrics_page() const;

 private:
  // The family of a request, and the answer when the router gives it itself.
  pipeline::Dispatch classify(pipeline::RequestHead& head, const pipeline::RequestView& view,
                              bool tls) const;
  static std::optional<pipeline::Reply> unhandled_answer(pipeline::Family family);
  // A resuming answer keeps the binding headers of the answer it replaces.
  static void with_resuming_headers(pipeline::Reply& answer, const pipeline::FrameStart& frame,
                                    const pipeline::RequestRecord& record);
  // Closes the request in `record` and ends `span` (left empty).
  pipeline::Reply close_at_once(pipeline::Reply answer, const pipeline::FrameStart& frame,
                                pipeline::RequestRecord& record, PeerName& peer,
                                observability::trace::Trace& span,
                                std::chrono::steady_clock::time_point start,
                                net::http1::Exchange* exchange) const;
  boost::asio::awaitable<pipeline::Reply> run_frame(
      pipeline::RequestHead head, pipeline::RequestView view, pipeline::FrameStart frame,
      pipeline::Dispatch decided, pipeline::RequestRecord record, observability::trace::Trace span,
      net::http1::Exchange* exchange, std::chrono::steady_clock::time_point start) const;
  boost::asio::awaitable<void> dispatch_within_deadline(
      pipeline::RequestHead& head, const pipeline::RequestView& view,
      const pipeline::FrameStart& frame, const pipeline::Dispatch& decided,
      const pipeline::RequestRecord& record, pipeline::FrameExchange* framed,
      const observability::trace::Trace& span, std::optional<pipeline::Reply>& answer) const;
  boost::asio::awaitable<pipeline::Reply> dispatch(pipeline::RequestHead& head,
                                                   const pipeline::RequestView& view,
                                                   const pipeline::FrameStart& frame,
                                                   const pipeline::Dispatch& decided, bool tls,
                                                   std::string_view peer,
                                                   net::http1::Exchange* exchange,
                                                   const observability::trace::Trace& span) const;
  boost::asio::awaitable<pipeline::Reply> proxy_direct(pipeline::RequestHead& head,
                                                       const pipeline::RequestView& view,
                                                       const pipeline::FrameStart& frame,
                                                       bool tls) const;

  std::shared_ptr<routing::RouteStore> store_;
  std::shared_ptr<services::IngressSettings> settings_;
  std::shared_ptr<services::SessionTable> sessions_ = std::make_shared<services::SessionTable>();
  std::shared_ptr<services::Drain> drain_ = std::make_shared<services::Drain>();
  std::shared_ptr<services::EnvironmentStreams> streams_;
  std::shared_ptr<pipeline::CommandWatchMetrics> command_watch_metrics_ =
      std::make_shared<pipeline::CommandWatchMetrics>();
  std::shared_ptr<pipeline::WatchQueueMemory> command_watch_queues_ =
      std::make_shared<pipeline::WatchQueueMemory>();
  std::shared_ptr<const services::BackendPoolHooks> backend_pool_;
  std::shared_ptr<const async::ByteBudget> upload_memory_;
  // The handlers, holding the parts above they use.
  services::FamilyTable families_;
  std::vector<config::IpNetwork> allowed_client_cidrs_;
  bool allow_any_client_ = false;
  std::shared_ptr<pipeline::IngressRequestMetrics> request_metrics_;

  friend class IngressPeer;  // tests/ingress/server/ingress_peer.hpp
};

// "1.2.3.4:5" or "[::1]:5".
std::string peer_text(std::string_view ip, std::uint16_t port, bool v6);

}  // namespace qor::ingress::server
