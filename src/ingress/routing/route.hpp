#pragma once
// What the ingress knows about each environment's route, the destination of
// one data-plane stream, and the route table that finds a route by the
// environment's id or by its alias.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingress/config/ip_address.hpp"

namespace qor::ingress::routing {

using config::IpAddress;

// One port an environment publishes, with the authentication its forwarded
// traffic needs (1: a token is required, 0: none).
struct ForwardedPort {
  std::uint16_t port = 0;
  std::uint8_t auth_mode = 0;
  bool operator==(const ForwardedPort&) const = default;
};

// The destination of one data-plane stream; sent to the node relay as
// "x-qor-instance-id", "x-qor-workload-id", "x-request-id",
// "x-qor-target-port" and "x-qor-target-ip".
struct ConnectTarget {
  std::string instance_id;
  std::string workload_id;  // the route's runtime id
  std::string request_id;
  std::uint16_t target_port = 0;  // never 0 in a target built from a route
  IpAddress target_ip;
  bool operator==(const ConnectTarget&) const = default;
};

// Status code of a running environment: only such a route can be connected to.
inline constexpr std::int32_t kRouteRunning = 3;

// One environment's route. Plain data; equality compares every field, ports
// element by element in order.
struct RouteInfo {
  std::string instance_id;  // the key the route is stored under
  std::string tenant_id;
  std::string runtime_id;
  std::string relay_address;  // host and port of the node relay
  std::string runtime_ip;
  std::int32_t code = 0;
  std::string msg;
  std::int32_t err_code = 0;
  std::int32_t exit_code = 0;
  std::int32_t kind = 0;
  std::uint8_t tunnel_security_mode = 0;        // 0, 1 or 2 as published
  std::uint8_t port_forward_security_mode = 0;  // 0, 1 or 2 as published
  std::vector<ForwardedPort> forwarded_ports;   // published order, duplicates kept

  // The stream target for `port`, or nullopt when the runtime id or IP is
  // missing, the IP does not parse, or the port is 0. The relay address is
  // not examined here.
  std::optional<ConnectTarget> connect_target(std::uint16_t port, std::string request_id) const;
  // The auth mode of the first forwarded entry for `port`; 0 when unlisted.
  std::uint8_t port_forward_auth_mode(std::uint16_t port) const;
  // Whether `port` is among the forwarded ports.
  bool lists_port(std::uint16_t port) const;

  bool operator==(const RouteInfo&) const = default;
};

// The alias of an instance id: "@" becomes "-at-", then ".", "/" and "_"
// become "-"; the result is cut to at most 200 bytes on a character boundary.
std::string sanitize_instance_id(std::string_view instance_id);

// The route table. A RouteCache is a handle: copies share one table.
//
// Lookup rules:
// - a route is stored under its instance id and found by it;
// - it is also found by its alias (sanitize_instance_id of the id), unless
//   some instance has exactly that text as its id (an exact id always wins),
//   or more than one instance has that alias (an ambiguous alias finds
//   nothing rather than whichever instance wrote last);
// - putting or removing one instance never removes or changes another.
//
// Reads are single hash probes under the lock of one of many shards, so
// readers of different keys do not contend and a writer blocks only readers
// of the few keys it touches. Writers are serialised among themselves.
// Every value handed out is immutable: a route read by one task stays valid
// while another task replaces it.
class RouteCache {
 public:
  RouteCache();

  // The route found under `key` (instance id or alias), copied.
  std::optional<RouteInfo> get(std::string_view key) const;
  // The same lookup without copying: the stored route, shared and immutable.
  std::shared_ptr<const RouteInfo> find(std::string_view key) const;
  // The route stored under exactly this instance id (aliases not consulted).
  std::shared_ptr<const RouteInfo> find_instance(std::string_view instance_id) const;
  // The number of instances (not of aliases).
  std::size_t len() const;

  // Stores `route` under its instance id, replacing that instance's route.
  void put(RouteInfo route);
  // Removes the instance whose id is `instance_id`; nothing else. An absent
  // id changes nothing. (An alias is not accepted here: removing by an alias
  // could remove another environment's route.)
  void remove(std::string_view instance_id);

  // Every instance id with a copy of its route.
  std::unordered_map<std::string, RouteInfo> entries() const;
  // Every instance id with its shared route, without copying routes.
  std::unordered_map<std::string, std::shared_ptr<const RouteInfo>> shared_entries() const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;

  friend class RouteCachePeer;  // tests/ingress/routing/route_peer.hpp
};

}  // namespace qor::ingress::routing
