#pragma once
// Opening byte streams to environments: resolving a request's route, waking
// a paused environment, and opening a relay stream, registered as an open
// session, with one retry on a replacement route. Every handler that reaches
// an environment port goes through it; while the ingress drains it refuses
// new streams.
//
//   auto opened = co_await streams.open_resolved_stream(std::move(route), tenant);
//   if (opened) relay_over(std::move(*opened));
//
// Built once at start-up and then shared; after that nothing in it is
// replaced.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "async/task_group.hpp"
#include "ingress/config/access_kind.hpp"
#include "ingress/pipeline/open_error.hpp"
#include "ingress/relay/connect_stream.hpp"
#include "ingress/routing/resolver.hpp"
#include "ingress/routing/route_store.hpp"
#include "ingress/services/drain.hpp"
#include "ingress/services/sessions.hpp"

namespace qor::ingress::services {

template <class T>
using OpenResult = std::expected<T, pipeline::IngressOpenError>;

class EnvironmentStreams {
 public:
  // Every stream is registered in `sessions`; `drain` says when to refuse.
  EnvironmentStreams(routing::IngressRouteResolver resolver,
                     std::shared_ptr<routing::RouteStore> store,
                     std::shared_ptr<SessionTable> sessions, std::shared_ptr<const Drain> drain);
  EnvironmentStreams(const EnvironmentStreams&) = delete;
  EnvironmentStreams& operator=(const EnvironmentStreams&) = delete;

  // The node-relay connector every stream goes through; for start-up only
  // (before the object is shared).
  EnvironmentStreams& with_connector(std::shared_ptr<relay::DataPlaneL4Connector> connector);

  const routing::IngressRouteResolver& resolver() const { return resolver_; }
  routing::RouteChanges subscribe_route_changes() const { return store_->subscribe(); }
  // Null without a connector (for the metrics page).
  const relay::DataPlaneL4Connector* connector() const { return connector_.get(); }
  // The graceful closes of the relay streams dropped (the connector's
  // group), which the drain joins after the ingress's tasks; none without a
  // connector.
  async::TaskGroup* relay_closes() const;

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
  boost::asio::awaitable<net::stream::StreamResult<IngressStream>>
  open_authorized_stream_with_activity(routing::RouteHandle route,
                                       relay::ActivityClass activity) const;
  boost::asio::awaitable<net::stream::StreamResult<IngressStream>> open_authorized_stream(
      routing::RouteHandle route) const;
  // One stream on exactly this handle, registered as a session.
  boost::asio::awaitable<net::stream::StreamResult<IngressStream>> open_current_stream(
      routing::RouteHandle route, relay::ActivityClass activity) const;

 private:
  bool draining() const { return drain_->draining(); }
  // resolve_route's road for a route the store does not hold yet.
  boost::asio::awaitable<OpenResult<routing::RouteHandle>> resolve_waiting(
      std::string request_id, std::string environment_id, std::uint16_t port,
      config::AccessKind kind) const;

  routing::IngressRouteResolver resolver_;
  std::shared_ptr<routing::RouteStore> store_;
  std::shared_ptr<SessionTable> sessions_;
  std::shared_ptr<const Drain> drain_;
  std::shared_ptr<relay::DataPlaneL4Connector> connector_;
};

}  // namespace qor::ingress::services
