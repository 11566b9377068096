#pragma once
// What environment file access needs of the ingress: the exec daemon access,
// route resolution and preparation for the exec daemon's port, the route
// change broadcast, and fresh relay streams. The ingress's upstream
// implements it (`services::file_ingress`); environment file access sits
// below the upstream and reaches it only through this interface.
//
// Shared (std::shared_ptr) by the `Files` handles of every request; every
// operation may be called from any thread, concurrently.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ingress/routing/resolver.hpp"
#include "ingress/routing/route_store.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::ingress::files {

class ExecdAccess;

// Why the ingress could not resolve, prepare or open: its text, for
// diagnostics only (file access reports every such failure as Route).
using ExecdIngressError = std::string;

class ExecdIngress {
 public:
  virtual ~ExecdIngress() = default;

  // Null when environment file access is not configured.
  virtual std::shared_ptr<const ExecdAccess> execd_access() const = 0;
  // The current route of `environment_id`'s `port` for direct access. An
  // empty request id is replaced by a fresh UUID.
  virtual boost::asio::awaitable<std::expected<routing::RouteHandle, ExecdIngressError>>
  resolve_route(std::string request_id, std::string environment_id, std::uint16_t port) const = 0;
  // Makes the route usable for `tenant`: refuses another tenant's route and
  // wakes a dormant environment, waiting for its replacement route.
  virtual boost::asio::awaitable<std::expected<routing::RouteHandle, ExecdIngressError>>
  prepare_route(routing::RouteHandle route, std::string tenant) const = 0;
  // A receiver of every route change made after the call.
  virtual routing::RouteChanges subscribe_route_changes() const = 0;
  // Whether the route table still runs the route's environment on the same
  // instance, relay and runtime address. Never blocks.
  virtual bool route_is_current(const routing::RouteHandle& route) const = 0;
  // One relay stream on exactly this route (no wake, no replacement),
  // registered with the ingress while it lives; its request id is the
  // route's `target.request_id`. Its `route_cancelled()` is set when the
  // route changes or is revoked; its `can_carry_more()` turns false once
  // its relay connection is going away.
  virtual boost::asio::awaitable<
      std::expected<std::unique_ptr<net::stream::ByteStream>, ExecdIngressError>>
  open_current_stream(routing::RouteHandle route) const = 0;
};

}  // namespace qor::ingress::files
