#pragma once
// Where does a stream for this environment and port go right now: the route
// resolver answers from the route store, waits briefly for a route that has
// not arrived yet, asks the coordinator (through DemandResolver) about
// environments the table cannot serve, wakes dormant environments within the
// request's deadline, and re-resolves routes that changed under a stream.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/config/access_kind.hpp"
#include "ingress/routing/processing_deadline.hpp"
#include "ingress/routing/resolve_error.hpp"
#include "ingress/routing/route.hpp"
#include "ingress/routing/route_store.hpp"
#include "observability/trace.hpp"

namespace qor::ingress::routing {

// The kind of data-plane access a handle was resolved for.
using config::AccessKind;

// The result of a resolution: where the stream goes and what the caller needs
// to authorize the access.
struct RouteHandle {
  std::string relay_address;
  std::string tenant_id;  // the environment's owner
  // The tenant the request was authenticated as; the pipeline sets it once
  // the caller is known. Waking an environment is asked for on this tenant's
  // behalf, never the owner's, and is refused without it.
  std::optional<std::string> caller_tenant_id;
  ConnectTarget target;
  // The request's deadline; copies share its state. Absent in handles from
  // `resolve` and `describe`; `wake` attaches the one it waited under.
  std::optional<ProcessingDeadline> deadline;
  // Built from the coordinator's description rather than the table: the
  // caller must `wake` the environment before using the handle.
  bool needs_wake = false;
  // Whether the route lists the requested port among its forwarded ports;
  // `describe` fills its own. The access rule never lets an unlisted port be
  // reached anonymously.
  bool port_listed = false;
  std::uint8_t auth_mode = 0;
  std::uint8_t tunnel_security_mode = 0;
  AccessKind access_kind = AccessKind::Direct;
  // The span of the request the handle serves: every relay stream opened for
  // it continues that trace. Kept across a wake and a replacement.
  std::optional<observability::trace::SpanContext> trace;
};

template <class T>
using Resolved = std::expected<T, ResolveError>;

// The coordinator side of the resolver, implemented by the coordinator
// connection. Both operations run on the requesting task.
class DemandResolver {
 public:
  virtual ~DemandResolver() = default;

  // Describes an environment that the route table cannot serve. A handle for
  // such an environment has `needs_wake` set; its result is returned to the
  // caller of `resolve` unchanged.
  virtual boost::asio::awaitable<Resolved<RouteHandle>> describe(std::string key,
                                                                 std::uint16_t port,
                                                                 AccessKind kind,
                                                                 std::string request_id) = 0;
  // Starts or resumes the environment of `handle` (which carries the
  // request's deadline); the runtime id of the running incarnation, whose
  // route the resolver then waits for.
  virtual boost::asio::awaitable<Resolved<std::string>> ensure_running(RouteHandle handle) = 0;
};

class IngressRouteResolver {
 public:
  static constexpr std::size_t kResumeQueue = 1024;
  static constexpr std::chrono::milliseconds kAbsentRouteWait{50};
  static constexpr std::chrono::milliseconds kReplacementWait{50};

  explicit IngressRouteResolver(std::shared_ptr<RouteStore> store);

  // Installs the coordinator side (replacing one installed before).
  IngressRouteResolver& with_demand_resolver(std::shared_ptr<DemandResolver> demand);
  // Whether `resolve` waits briefly for an absent route (false at first).
  IngressRouteResolver& wait_for_absent_routes(bool wait);

  // From the table when it holds the key (instance id or alias); otherwise,
  // when waiting is on, after waiting up to 50 ms for the route, and then by
  // asking the demand resolver.
  boost::asio::awaitable<Resolved<RouteHandle>> resolve(std::string key, std::uint16_t port,
                                                        AccessKind kind,
                                                        std::string request_id) const;
  // The synchronous part of `resolve`: nullopt when the route is absent and
  // the caller has to go through `resolve` to wait for it.
  std::optional<Resolved<RouteHandle>> resolve_now(std::string_view key, std::uint16_t port,
                                                   AccessKind kind, std::string& request_id) const;

  // Starts the environment of `handle` and waits, until its deadline (300
  // seconds when it has none), for the route with the runtime the
  // coordinator reported. At most 1024 wakes run at once; one more fails at
  // once. The deadline's state is waiting-for-resume while it runs, and goes
  // back to prepared only on success.
  boost::asio::awaitable<Resolved<RouteHandle>> wake(RouteHandle handle) const;

  // Waits up to 50 ms (or until the handle's earlier deadline) for the route
  // of `handle` to change, then resolves it again.
  boost::asio::awaitable<Resolved<RouteHandle>> replacement(RouteHandle handle) const;

  // True while the table's route for the handle's instance is running on the
  // same relay, runtime and IP address.
  bool route_is_current(const RouteHandle& handle) const;

  struct Shared;

 private:
  // Wakes in progress.
  std::size_t wakes_now() const;

  std::shared_ptr<Shared> shared_;

  friend class IngressRouteResolverPeer;  // tests/ingress/routing/resolver_peer.hpp
};

}  // namespace qor::ingress::routing
