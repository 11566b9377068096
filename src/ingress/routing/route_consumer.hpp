#pragma once
// Applies the coordinator's route frames (whole snapshots and deltas) to the
// route store, all or nothing per frame, and the one reading of published
// data-plane security modes that every producer of routes shares.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "control/messages/route.hpp"
#include "ingress/routing/route.hpp"
#include "ingress/routing/route_store.hpp"

namespace qor::ingress::routing {

// Data-plane security modes: 0 none, 1 TLS, 2 TLS with a token.
inline constexpr std::uint8_t kSecurityNone = 0;
inline constexpr std::uint8_t kSecurityTls = 1;
inline constexpr std::uint8_t kSecurityTlsToken = 2;

// A published security-mode number as the route's mode: 0, 1 and 2 map to
// themselves; anything else is "invalid data-plane security mode".
[[nodiscard]] std::expected<std::uint8_t, std::string> security_mode(std::int32_t published);

// The auth mode of a port under a port-forward security mode: a token is
// required (1) exactly when the port is published and the mode is TLS with a
// token. Routes from the table and environments described by the coordinator
// both use this rule, so a woken environment keeps the same access rules.
std::uint8_t port_auth_mode(std::uint8_t port_forward_mode, bool port_published);

// The security of one port of an environment as the resolver hands it out:
// the tunnel mode as published and the port's auth mode.
struct PortSecurity {
  std::uint8_t tunnel_security_mode = 0;
  std::uint8_t auth_mode = 0;
  bool operator==(const PortSecurity&) const = default;
};

// Reads both published modes (tunnel first) and the published port list for
// `port`; the first invalid mode fails with "invalid data-plane security
// mode". For a route built by RouteConsumer from the same numbers, the result
// equals what the route table gives for that port.
[[nodiscard]] std::expected<PortSecurity, std::string> port_security(
    std::int32_t tunnel, std::int32_t port_forward, std::span<const std::uint32_t> published_ports,
    std::uint16_t port);

// The route of an accepted published route (not validated here).
RouteInfo route_info(const control::PublishedRoute& published);

class RouteConsumer {
 public:
  struct Cursor {
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    bool operator==(const Cursor&) const = default;
  };
  using Mirror = std::map<std::string, control::PublishedRoute, std::less<>>;

  explicit RouteConsumer(std::shared_ptr<RouteStore> store) : store_(std::move(store)) {}

  // Checks the frame against the cursor, validates every route and applies
  // the frame. On error (one of the texts below) nothing of the frame has
  // reached the store, the mirror or the cursor:
  // "route cursor mismatch; full synchronization required", "invalid full
  // route frame", "invalid published route", "route execution version
  // regressed", "invalid data-plane security mode", "invalid forwarded port",
  // "conflicting route delta", "conflicting route snapshot at the same cursor".
  [[nodiscard]] std::expected<void, std::string> apply(control::RouteFrame frame);

  const Mirror& mirror() const { return published_; }

 private:
  std::optional<Cursor> cursor_;
  std::shared_ptr<RouteStore> store_;
  Mirror published_;

  friend class RouteConsumerPeer;  // tests/ingress/routing/route_consumer_peer.hpp
};

}  // namespace qor::ingress::routing
