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
// agent families, 404 "route not found"). Opening streams, the session table
// and the route reconciler are the `services::IngressServices` the handlers see;
// the ingress adds the dispatch, the client allow-list and the health page.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingress/auth/authenticator.hpp"
#include "ingress/config/ingress_config.hpp"
#include "ingress/pipeline/frame.hpp"
#include "ingress/routing/resolver.hpp"
#include "ingress/routing/route_store.hpp"
#include "ingress/services/services.hpp"
#include "observability/trace.hpp"

namespace qor::ingress::pipeline {
class FrameExchange;
}  // namespace qor::ingress::pipeline

namespace qor::net::http1 {
class Exchange;
}

namespace qor::ingress::server {

// The names the handlers and the tests knew under the server.
using net::stream::StreamResult;
using pipeline::IngressOpenError;
using pipeline::Reply;
using pipeline::RequestHead;
using pipeline::StreamError;
using relay::ActivityClass;
using services::ActiveSession;
using services::BackendPoolHooks;
using services::DispatchProbe;
using services::FamilyHandler;
using services::IngressStream;
using services::OpenResult;
using services::RequestCall;
using services::SessionGuard;
using services::SessionTable;

class Ingress : public services::IngressServices {
 public:
  Ingress(routing::IngressRouteResolver resolver, std::shared_ptr<routing::RouteStore> store,
          auth::IngressAuthenticator authenticator, std::uint16_t direct_port,
          std::uint16_t tunnel_port, std::string control_plane_address,
          std::vector<config::StaticRoute> static_routes);

  // Builders, for start-up only (before the object is shared).
  Ingress& with_client_acl(std::vector<config::IpNetwork> cidrs, bool allow_any_client);
  // The upstream's builders, chainable on the ingress.
  Ingress& with_port_host_domain(std::optional<std::string> domain) {
    IngressServices::with_port_host_domain(std::move(domain));
    return *this;
  }
  Ingress& with_proxy_routes(std::vector<config::ProxyRoute> routes) {
    IngressServices::with_proxy_routes(std::move(routes));
    return *this;
  }
  Ingress& with_execd_port(std::optional<std::uint16_t> port) {
    IngressServices::with_execd_port(port);
    return *this;
  }
  Ingress& with_execd_access(std::shared_ptr<const files::ExecdAccess> access) {
    IngressServices::with_execd_access(std::move(access));
    return *this;
  }
  Ingress& with_connector(std::shared_ptr<relay::DataPlaneL4Connector> connector) {
    IngressServices::with_connector(std::move(connector));
    return *this;
  }
  Ingress& with_handler(pipeline::Family family, std::shared_ptr<const FamilyHandler> handler) {
    IngressServices::with_handler(family, std::move(handler));
    return *this;
  }
  Ingress& with_backend_pool(std::shared_ptr<const BackendPoolHooks> pool) {
    IngressServices::with_backend_pool(std::move(pool));
    return *this;
  }
  Ingress& with_dispatch_probe(std::shared_ptr<const DispatchProbe> probe) {
    IngressServices::with_dispatch_probe(std::move(probe));
    return *this;
  }
  using IngressServices::handler;

  // The route store has applied a full snapshot and the ingress is not draining.
  bool ready() const;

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

 private:
  boost::asio::awaitable<Reply> run_frame(RequestHead head, pipeline::RequestView view,
                                          pipeline::FrameStart frame,
                                          pipeline::RequestRecord record,
                                          observability::trace::Trace span,
                                          net::http1::Exchange* exchange) const;
  boost::asio::awaitable<void> dispatch_within_deadline(
      RequestHead& head, const pipeline::RequestView& view, const pipeline::FrameStart& frame,
      const pipeline::RequestRecord& record, pipeline::FrameExchange* framed,
      const observability::trace::Trace& span, std::optional<Reply>& answer) const;
  boost::asio::awaitable<Reply> dispatch(RequestHead& head, const pipeline::RequestView& view,
                                         const pipeline::FrameStart& frame, bool tls,
                                         std::string_view peer, net::http1::Exchange* exchange,
                                         const observability::trace::Trace& span) const;
  boost::asio::awaitable<Reply> proxy_direct(RequestHead& head, const pipeline::RequestView& view,
                                             const pipeline::FrameStart& frame, bool tls) const;

  std::vector<config::IpNetwork> allowed_client_cidrs_;
  bool allow_any_client_ = false;
  std::shared_ptr<pipeline::IngressRequestMetrics> request_metrics_;

  friend class IngressPeer;  // tests/ingress/server/ingress_peer.hpp
};

// "1.2.3.4:5" or "[::1]:5".
std::string peer_text(std::string_view ip, std::uint16_t port, bool v6);

}  // namespace qor::ingress::server
