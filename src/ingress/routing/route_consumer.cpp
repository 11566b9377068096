/*
 * Turns frames of published routes into the route table that lookups read. A frame must first fit
 * the cursor, the epoch and revision applied last; then its routes and deletions are checked, and
 * only then do the mirror, the store and the cursor change. The mirror keeps the published form of
 * each applied route, so that later frames can be compared with it for version order and for equal
 * content. Ranges are enforced before conversion, which narrows numbers without checking them
 * again.
 */
#include "ingress/routing/route_consumer.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "base/uri.hpp"
#include "core/checkpoint.hpp"

namespace qor::ingress::routing {

namespace {

constexpr std::string_view kCursorMismatch = "route cursor mismatch; full synchronization required";
constexpr std::string_view kInvalidFullFrame = "invalid full route frame";
constexpr std::string_view kInvalidRoute = "invalid published route";
constexpr std::string_view kVersionRegressed = "route execution version regressed";
constexpr std::string_view kInvalidSecurityMode = "invalid data-plane security mode";
constexpr std::string_view kInvalidForwardedPort = "invalid forwarded port";
constexpr std::string_view kConflictingDelta = "conflicting route delta";
constexpr std::string_view kConflictingSnapshot = "conflicting route snapshot at the same cursor";

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// A host (bracketed when IPv6) and an explicit port that fits 16 bits, with
// nothing else: no user information, path, query or fragment.
bool valid_relay_address(std::string_view address) {
  if (address.find_first_of("/?#@") != std::string_view::npos) return false;
  auto authority = base::parse_authority(address);
  return authority && !authority->userinfo && authority->port_number().has_value();
}

// Generation decides first, and the revision counts only within one generation: (5, 1) may follow
// (4, 9), but (4, 8) may not. Equal pairs pass, so a full frame can repeat routes already known.
bool version_regressed(const control::PublishedRoute& next, const control::PublishedRoute& known) {
  return std::pair(next.generation, next.environment_revision) <
         std::pair(known.generation, known.environment_revision);
}

// Rules of one published route, first failure wins.
std::expected<void, std::string> check_route(const control::PublishedRoute& route,
                                             const std::set<std::string_view>& earlier,
                                             const RouteConsumer::Mirror& mirror) {
  if (route.environment_id.empty() || route.tenant_id.empty() || route.generation == 0 ||
      route.environment_revision == 0 ||
      !core::checkpoint::valid_runtime_id(route.environment_id, route.generation,
                                          route.runtime_id)) {
    return refuse(kInvalidRoute);
  }
  // `connect_target` gives no target for an address that does not parse, so such a route would sit
  // in the table unable to serve a stream.
  if (!IpAddress::parse(route.runtime_ip)) return refuse(kInvalidRoute);
  if (!valid_relay_address(route.relay_address)) return refuse(kInvalidRoute);
  // With a duplicate in a full frame, `emplace` would keep the first route in the mirror while
  // `put` kept the last in the table.
  if (earlier.contains(route.environment_id)) return refuse(kInvalidRoute);
  // Full frames are held to this too, even in a newer epoch. An environment missing from the
  // mirror, new or deleted earlier, has no version to compare with.
  if (auto known = mirror.find(route.environment_id);
      known != mirror.end() && version_regressed(route, known->second)) {
    return refuse(kVersionRegressed);
  }
  if (!security_mode(static_cast<std::int32_t>(route.tunnel_security_mode)) ||
      !security_mode(static_cast<std::int32_t>(route.port_forward_security_mode))) {
    return refuse(kInvalidSecurityMode);
  }
  // Ports arrive as 32-bit numbers and are later cut to 16 bits; unchecked, 65616 would become
  // port 80. Repeated ports are accepted.
  for (std::uint32_t port : route.forwarded_ports) {
    if (port < 1 || port > 65535) return refuse(kInvalidForwardedPort);
  }
  return {};
}

}  // namespace

std::expected<std::uint8_t, std::string> security_mode(std::int32_t published) {
  if (published < 0 || published > 2) return refuse(kInvalidSecurityMode);
  return static_cast<std::uint8_t>(published);
}

// 0 is returned for an unlisted port as well as for a listed one that needs no token, so a caller
// must check separately whether the port is listed.
std::uint8_t port_auth_mode(std::uint8_t port_forward_mode, bool port_published) {
  return port_published && port_forward_mode == kSecurityTlsToken ? 1 : 0;
}

std::expected<PortSecurity, std::string> port_security(
    std::int32_t tunnel, std::int32_t port_forward, std::span<const std::uint32_t> published_ports,
    std::uint16_t port) {
  auto tunnel_mode = security_mode(tunnel);
  if (!tunnel_mode) return std::unexpected(std::move(tunnel_mode.error()));
  auto forward_mode = security_mode(port_forward);
  if (!forward_mode) return std::unexpected(std::move(forward_mode.error()));
  // The port is widened rather than the list narrowed, so a published 65616 does not match port
  // 80.
  const bool published = std::find(published_ports.begin(), published_ports.end(),
                                   std::uint32_t{port}) != published_ports.end();
  PortSecurity out;
  out.tunnel_security_mode = *tunnel_mode;
  out.auth_mode = port_auth_mode(*forward_mode, published);
  return out;
}

// Expects a route that passed `check_route`: the casts of modes and ports below would silently
// wrap values out of range. Status fields other than `code` keep their defaults.
RouteInfo route_info(const control::PublishedRoute& published) {
  RouteInfo route;
  route.instance_id = published.environment_id;
  route.tenant_id = published.tenant_id;
  route.runtime_id = published.runtime_id;
  route.relay_address = published.relay_address;
  route.runtime_ip = published.runtime_ip;
  route.code = kRouteRunning;
  route.tunnel_security_mode = static_cast<std::uint8_t>(published.tunnel_security_mode);
  route.port_forward_security_mode =
      static_cast<std::uint8_t>(published.port_forward_security_mode);
  route.forwarded_ports.reserve(published.forwarded_ports.size());
  for (std::uint32_t port : published.forwarded_ports) {
    ForwardedPort p;
    p.port = static_cast<std::uint16_t>(port);
    p.auth_mode = port_auth_mode(route.port_forward_security_mode, true);
    route.forwarded_ports.push_back(p);
  }
  return route;
}

// Each refusal returns before the mirror, the store or the cursor is touched, so a refused frame
// leaves the earlier state in place.
std::expected<void, std::string> RouteConsumer::apply(control::RouteFrame frame) {
  // The frame must continue from our cursor: a full frame may not go back,
  // a delta must start exactly where we are.
  if (frame.epoch == 0) return refuse(kCursorMismatch);
  if (frame.reset) {
    // Without a cursor any nonzero epoch will do. At epoch 7, revision 40, a full frame for (7,
    // 39) is refused, while (7, 40) and (8, 1) go on.
    if (cursor_ && (frame.epoch < cursor_->epoch ||
                    (frame.epoch == cursor_->epoch && frame.revision < cursor_->revision))) {
      return refuse(kCursorMismatch);
    }
    if (frame.base_revision != 0 || !frame.deleted.empty()) return refuse(kInvalidFullFrame);
  } else {
    // At (7, 40) a delta from 40 to 43 fits; one based on 39 or 41 does not. Before the first full
    // frame no delta is accepted.
    if (!cursor_ || frame.epoch != cursor_->epoch || frame.base_revision != cursor_->revision ||
        frame.revision <= frame.base_revision) {
      return refuse(kCursorMismatch);
    }
  }

  // Every route is checked before anything is applied.
  std::vector<RouteInfo> routes;
  routes.reserve(frame.upserts.size());
  {
    // The set holds views into the frame's own strings, so it has to be gone before the routes are
    // moved out below.
    std::set<std::string_view> earlier;
    for (const auto& published : frame.upserts) {
      if (auto checked = check_route(published, earlier, published_); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      earlier.insert(published.environment_id);
      routes.push_back(route_info(published));
    }
  }

  // Deletions (deltas only; a full frame's list is empty) may not name an
  // upserted route or one route twice.
  {
    std::set<std::string_view> upserted;
    for (const auto& published : frame.upserts) upserted.insert(published.environment_id);
    std::set<std::string_view> deleted;
    for (const auto& id : frame.deleted) {
      // Upserts are applied before deletions, so an id in both lists would lose the route just
      // stored.
      if (id.empty() || upserted.contains(id) || !deleted.insert(id).second) {
        return refuse(kConflictingDelta);
      }
    }
  }

  const Cursor next{frame.epoch, frame.revision};
  if (frame.reset) {
    // A full frame: a new mirror and a new table.
    Mirror mirror;
    // Filled apart from the store's current table, so a conflict found below can simply discard
    // it.
    RouteCache table;
    for (std::size_t i = 0; i < frame.upserts.size(); ++i) {
      table.put(std::move(routes[i]));
      std::string id = frame.upserts[i].environment_id;
      mirror.emplace(std::move(id), std::move(frame.upserts[i]));
    }
    if (cursor_ && *cursor_ == next) {
      // The same cursor must mean the same content, versions included; the store then keeps its
      // present table.
      if (mirror != published_) return refuse(kConflictingSnapshot);
      // Identical content at the same cursor: nothing changes.
    } else {
      store_->replace(std::move(table));
      published_ = std::move(mirror);
    }
  } else {
    // A delta: upserts, then deletions, on the current table.
    for (std::size_t i = 0; i < frame.upserts.size(); ++i) {
      std::string id = frame.upserts[i].environment_id;
      published_.insert_or_assign(std::move(id), std::move(frame.upserts[i]));
      store_->put(std::move(routes[i]));
    }
    for (const auto& id : frame.deleted) {
      // Erasing also forgets the version, so a later upsert of this id is not compared with it. An
      // unknown id is no error.
      if (auto it = published_.find(id); it != published_.end()) published_.erase(it);
      store_->remove(id);
    }
  }

  // Applied: the table and the cursor move to the frame's revision.
  store_->mark_applied(frame.revision);
  // The next delta must name this revision as its base.
  cursor_ = next;
  return {};
}

}  // namespace qor::ingress::routing
