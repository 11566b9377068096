/*
 * Turns a request into a relay stream in stages: a route is resolved from the store or waited for,
 * a sleeping environment is woken, and the stream is opened and registered in the session table.
 * The authorized variants compare no caller tenant, so that check has to come first. An open that
 * meets a vanishing route is tried once more on a replacement or woken route, provided its tenant
 * and modes are unchanged. Draining is checked when resolving and again before each open, as it
 * may begin while a coroutine is suspended.
 */
#include "ingress/services/streams.hpp"

#include "async/ready.hpp"
#include "transport/request.hpp"

namespace qor::ingress::services {

namespace asio = boost::asio;
using net::stream::StreamResult;
using pipeline::IngressOpenError;
using pipeline::StreamError;
using relay::ActivityClass;
using routing::ResolveError;
using routing::RouteHandle;
using Kind = StreamError::Kind;

namespace {

StreamError io(Kind kind, std::string message) { return StreamError{kind, std::move(message), {}}; }

IngressOpenError open_error(ResolveError e) { return IngressOpenError{std::move(e)}; }

// The fields that must agree before a stream may move from one route to another.
bool equally_authorized(const RouteHandle& a, const RouteHandle& b) {
  return a.tenant_id == b.tenant_id && a.tunnel_security_mode == b.tunnel_security_mode &&
         a.auth_mode == b.auth_mode;
}

}  // namespace

EnvironmentStreams::EnvironmentStreams(routing::IngressRouteResolver resolver,
                                       std::shared_ptr<routing::RouteStore> store,
                                       std::shared_ptr<SessionTable> sessions,
                                       std::shared_ptr<const Drain> drain)
    : resolver_(std::move(resolver)),
      store_(std::move(store)),
      sessions_(std::move(sessions)),
      drain_(std::move(drain)) {}

EnvironmentStreams& EnvironmentStreams::with_connector(
    std::shared_ptr<relay::DataPlaneL4Connector> connector) {
  connector_ = std::move(connector);
  return *this;
}

// Points into the connector, so it is usable only while something still owns that connector.
async::TaskGroup* EnvironmentStreams::relay_closes() const {
  return connector_ ? &connector_->closes() : nullptr;
}

// Not a coroutine itself: a route the store holds is resolved at once (the
// usual case), and only a route still to come waits in a coroutine.
asio::awaitable<OpenResult<RouteHandle>> EnvironmentStreams::resolve_route(
    std::string request_id, std::string environment_id, std::uint16_t port,
    config::AccessKind kind) const {
  using Out = OpenResult<RouteHandle>;
  if (draining()) {
    return async::ready(Out(std::unexpected(IngressOpenError{IngressOpenError::Draining{}})));
  }
  if (request_id.empty()) request_id = transport::new_uuid_v4();
  // An empty result means the store has no answer yet; otherwise it holds either the route or the
  // error that ends the request.
  if (auto now = resolver_.resolve_now(environment_id, port, kind, request_id)) {
    if (!*now) return async::ready(Out(std::unexpected(open_error(std::move(now->error())))));
    return async::ready(Out(std::move(**now)));
  }
  return resolve_waiting(std::move(request_id), std::move(environment_id), port, kind);
}

// Takes its strings by value, so the coroutine owns them while it is suspended.
asio::awaitable<OpenResult<RouteHandle>> EnvironmentStreams::resolve_waiting(
    std::string request_id, std::string environment_id, std::uint16_t port,
    config::AccessKind kind) const {
  using Out = OpenResult<RouteHandle>;
  auto resolved =
      co_await resolver_.resolve(std::move(environment_id), port, kind, std::move(request_id));
  if (!resolved) co_return Out(std::unexpected(open_error(std::move(resolved.error()))));
  co_return Out(std::move(*resolved));
}

asio::awaitable<OpenResult<RouteHandle>> EnvironmentStreams::prepare_route(
    RouteHandle route, std::string tenant) const {
  using Out = OpenResult<RouteHandle>;
  // Nothing to wake and the tenant fits, so no resolver call is made.
  if (is_prepared(route, tenant)) co_return Out(std::move(route));
  const IngressOpenError refused{IngressOpenError::TenantNotAuthorized{}};
  // A wrong tenant is refused before the wake, so it cannot resume someone else's environment.
  if (!tenant.empty() && tenant != route.tenant_id) co_return Out(std::unexpected(refused));
  // The original stays intact for the comparison after the wake.
  RouteHandle asked = route;
  // The wake is asked for on the caller's behalf.
  if (!tenant.empty() && !asked.caller_tenant_id) asked.caller_tenant_id = tenant;
  auto woken = co_await resolver_.wake(std::move(asked));
  if (!woken) co_return Out(std::unexpected(open_error(std::move(woken.error()))));
  woken->trace = route.trace;
  // The woken handle is a fresh result, so the tenant and both modes are compared again before it
  // is used.
  if ((!tenant.empty() && tenant != woken->tenant_id) ||
      woken->tunnel_security_mode != route.tunnel_security_mode ||
      woken->auth_mode != route.auth_mode)
    co_return Out(std::unexpected(refused));
  co_return Out(std::move(*woken));
}

asio::awaitable<OpenResult<IngressStream>> EnvironmentStreams::open_resolved_stream(
    RouteHandle route, std::string tenant) const {
  using Out = OpenResult<IngressStream>;
  if (!tenant.empty() && tenant != route.tenant_id) {
    IngressOpenError refused{IngressOpenError::TenantNotAuthorized{}};
    Out failed = std::unexpected(std::move(refused));
    co_return failed;
  }
  auto prepared = co_await prepare_route(std::move(route), std::move(tenant));
  if (!prepared) co_return Out(std::unexpected(std::move(prepared.error())));
  auto opened =
      co_await open_authorized_stream_with_activity(std::move(*prepared), ActivityClass::Active);
  if (!opened) {
    IngressOpenError failure{std::move(opened.error())};
    Out failed = std::unexpected(std::move(failure));
    co_return failed;
  }
  co_return Out(std::move(*opened));
}

asio::awaitable<StreamResult<IngressStream>> EnvironmentStreams::open_authorized_stream(
    RouteHandle route) const {
  co_return co_await open_authorized_stream_with_activity(std::move(route), ActivityClass::Active);
}

asio::awaitable<StreamResult<IngressStream>>
EnvironmentStreams::open_authorized_stream_with_activity(RouteHandle route,
                                                         ActivityClass activity) const {
  using Out = StreamResult<IngressStream>;
  // Only active streams may cause a wake; a passive one on a sleeping environment fails before a
  // session is registered.
  if (activity == ActivityClass::Passive && route.needs_wake)
    co_return Out(
        std::unexpected(io(Kind::NotConnected, "passive watch cannot wake a environment")));
  // Opened on a copy, as the handle is needed below to look for its replacement.
  auto first = co_await open_current_stream(route, activity);
  if (first) co_return first;
  StreamError failure = std::move(first.error());
  // Only NotConnected and InvalidData are taken as signs of a stale route; a missing connector,
  // for example, reports Other and is returned at once.
  if (draining() || (failure.kind != Kind::NotConnected && failure.kind != Kind::InvalidData))
    co_return Out(std::unexpected(std::move(failure)));

  // The route is going away: its replacement, within 50 ms or the deadline.
  std::optional<RouteHandle> next;
  auto replaced = co_await resolver_.replacement(route);
  // A replacement that is a paused environment has no relay to open yet: it
  // is woken below like the route it replaces (a passive open still fails).
  if (replaced && !replaced->needs_wake) {
    // The retry keeps the first attempt's deadline, so it gains no extra time.
    replaced->deadline = route.deadline;
    replaced->trace = route.trace;
    next = std::move(*replaced);
  } else if (activity == ActivityClass::Passive) {
    co_return Out(std::unexpected(std::move(failure)));
  } else {
    // Reached only by active opens, with no replacement or one that itself needs waking.
    auto woken = co_await resolver_.wake(route);
    if (woken) {
      woken->trace = route.trace;
      next = std::move(*woken);
    } else {
      const ResolveError& e = woken.error();
      switch (e.kind) {
        case ResolveError::Kind::Resuming:
        // The resolve error travels inside the stream error, so a caller can still tell a resuming
        // environment from a rejected resume.
        case ResolveError::Kind::ResumeRejected: {
          StreamError carried = io(Kind::Other, e.display());
          carried.inner = std::make_shared<const IngressOpenError>(IngressOpenError{e});
          co_return Out(std::unexpected(std::move(carried)));
        }
        case ResolveError::Kind::NotReady:
          co_return Out(std::unexpected(io(Kind::NotConnected, "resume service is not ready")));
        case ResolveError::Kind::Unavailable:
          co_return Out(std::unexpected(io(Kind::NotConnected, e.text)));
        // For the remaining wake errors the caller gets the first attempt's failure.
        default:
          co_return Out(std::unexpected(std::move(failure)));
      }
    }
  }
  // An earlier authorization applied to the old route, so a successor that differs in one field,
  // say in `auth_mode`, is refused instead of inheriting it.
  if (!equally_authorized(*next, route))
    co_return Out(std::unexpected(
        io(Kind::PermissionDenied, "route authorization changed while opening the stream")));
  // The second and last attempt: its failure goes straight to the caller.
  co_return co_await open_current_stream(std::move(*next), activity);
}

asio::awaitable<StreamResult<IngressStream>> EnvironmentStreams::open_current_stream(
    RouteHandle route, ActivityClass activity) const {
  using Out = StreamResult<IngressStream>;
  // Checked on each attempt, since draining can start during the waits before it.
  if (draining()) co_return Out(std::unexpected(io(Kind::NotConnected, "Ingress is draining")));
  // Shared by the session entry and the connector, so cancelling the session also reaches a
  // connect still under way.
  auto cancel = std::make_shared<async::Event>();
  ActiveSession entry;
  entry.instance_id = route.target.instance_id;
  entry.workload_id = route.target.workload_id;
  entry.relay_address = route.relay_address;
  entry.target_ip = route.target.target_ip;
  entry.cancel = cancel;
  // Registered before the route is checked again: a change from here on is
  // either seen by the check or finds the session and cancels it.
  SessionGuard session = sessions_->add(std::move(entry));
  if (!resolver_.route_is_current(route))
    co_return Out(
        std::unexpected(io(Kind::NotConnected, "route changed while opening the stream")));
  // Not a route problem: no replacement or wake-up can help.
  if (!connector_)
    co_return Out(std::unexpected(io(Kind::Other, "node relay connector is not available")));
  // A local owner keeps the connector alive across the suspension.
  auto connector = connector_;
  auto opened = co_await connector->connect_stream_with_activity(route.relay_address, route.target,
                                                                 activity, cancel, route.trace);
  if (!opened) co_return Out(std::unexpected(std::move(opened.error())));
  // Hands the registration to the stream; left here, the guard would end with this coroutine while
  // the stream is still in use.
  opened->attach(std::make_shared<SessionGuard>(std::move(session)));
  co_return Out(std::move(*opened));
}

}  // namespace qor::ingress::services
