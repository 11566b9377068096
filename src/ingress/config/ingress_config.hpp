#pragma once
// Every setting of the embedded ingress, read once from the process
// environment at start-up (the QOR_DATA_PLANE_INGRESS_ and QOR_COMMAND_WATCH_
// families), and the node-relay pool settings derived from it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/detailed_error.hpp"
#include "ingress/config/ip_address.hpp"
#include "ingress/config/proxy_route.hpp"
#include "ingress/config/static_route.hpp"
#include "transport/secret.hpp"
#include "transport/socket_address.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qor::ingress::config {

// The error of reading the ingress configuration. Its text is
// "invalid Ingress configuration: " followed by the message; its detail, the
// variables concerned when the message does not name them, shown by the
// process beside the text when it stops.
struct ConfigError : base::DetailedError {
  ConfigError(std::string what, std::string variables = {})  // NOLINT: messages convert
      : DetailedError("invalid Ingress configuration: " + what, std::move(variables)),
        message(std::move(what)) {}
  std::string message;
  bool operator==(const ConfigError&) const = default;
};

// An IP network: an address and a prefix length (the address is kept as written).
struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix = 0;

  static std::optional<IpNetwork> parse(std::string_view text);
  // Only within one family: an IPv4 network never contains an IPv6 address,
  // IPv4-mapped ones included.
  bool contains(const IpAddress& ip) const;
  bool operator==(const IpNetwork&) const = default;
};

enum class IngressNodeSecurityMode : std::uint8_t { Network, Mtls };

// Trimmed, ASCII case ignored: "network" or "mtls"; otherwise
// "expected network or mtls, got {text as received}".
std::expected<IngressNodeSecurityMode, std::string> parse_node_security_mode(std::string_view text);

// Settings of the per-node HTTP/2 connection pool toward node relays.
struct H2PoolConfig {
  std::optional<std::string> server_name;
  // Trust roots, client identity and ALPN ["h2"]; shared by every connection.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::chrono::seconds handshake_timeout{3};
  std::chrono::seconds keepalive_interval{30};
  std::chrono::seconds keepalive_timeout{10};
  std::chrono::seconds idle_timeout{300};
  std::uint64_t initial_connections = 2;
  std::uint64_t max_connections = 4;
};

struct IngressConfig {
  transport::SocketAddress tls_bind;
  transport::SocketAddress plain_bind;
  transport::SocketAddress health_bind;
  std::string tls_cert;
  std::string tls_key;
  std::string control_plane_address;  // as read, not trimmed
  std::vector<StaticRoute> control_plane_routes;
  std::vector<ProxyRoute> proxy_routes;
  std::uint16_t direct_port = 50090;
  std::uint16_t tunnel_port = 8765;
  std::optional<std::string> port_host_domain;
  IngressNodeSecurityMode node_security_mode = IngressNodeSecurityMode::Network;
  std::string node_tls_ca;
  std::string node_tls_server_name;
  std::string node_tls_client_cert;
  std::string node_tls_client_key;
  std::uint64_t h2_connections_per_node = 2;
  std::uint64_t h2_max_connections_per_node = 4;
  std::uint64_t backend_http_max_connections_per_endpoint = 64;
  std::uint64_t backend_http_max_idle_connections = 1024;
  std::uint64_t backend_http_max_idle_connections_per_endpoint = 64;
  std::chrono::seconds backend_http_idle_timeout{5};
  std::chrono::milliseconds backend_http_acquire_timeout{3000};
  std::uint64_t proxy_max_idle_connections = 512;
  std::chrono::seconds proxy_idle_timeout{30};
  std::chrono::seconds proxy_connect_timeout{5};
  std::chrono::seconds drain_timeout{30};
  // How long a client of the ingress's listeners may take nothing of an
  // answer before its connection is reset: the process's
  // QOR_HTTP_SEND_TIMEOUT_SEC, which the process reads (from_env leaves the
  // default).
  std::chrono::seconds send_timeout{60};
  // The bytes that the bodies of agent-session uploads in flight may hold
  // together; at least one largest upload (64 MiB).
  std::uint64_t upload_memory_bytes = 268435456;
  std::vector<IpNetwork> allowed_client_cidrs;
  bool allow_any_client = false;
  std::uint64_t command_watch_max_subscriptions_per_connection = 4096;
  std::uint64_t command_watch_queue_capacity = 256;
  std::uint64_t command_watch_max_frame_bytes = 1048576;
  std::chrono::seconds command_watch_ping_interval{20};
  // What all watch connections may hold queued together (set as read, or
  // command_watch_default_queue_memory of the process's memory).
  std::uint64_t command_watch_queue_memory_bytes = 0;
  std::string etcd_tls_ca;
  std::string etcd_tls_cert;
  std::string etcd_tls_key;
  std::string etcd_tls_domain;
  std::string etcd_username;
  transport::Secret etcd_password;

  // Reads every variable in its fixed order and stops at the first failure.
  // Reads the proxy-routes file when one is named; no other effect.
  [[nodiscard]] static std::expected<IngressConfig, ConfigError> from_env();

  // The node-relay pool settings. In mTLS mode reads the CA, client
  // certificate and client key files named here.
  [[nodiscard]] std::expected<H2PoolConfig, ConfigError> h2_pool_config() const;
};

// Whether a client address is admitted by an allow-list.
bool peer_allowed(const std::vector<IpNetwork>& cidrs, bool allow_any_client, const IpAddress& ip);

// The default of QOR_COMMAND_WATCH_QUEUE_MEMORY_BYTES for a process that may
// use `memory` bytes: a thirty-second of it, at least 16 MiB.
std::uint64_t command_watch_default_queue_memory(std::uint64_t memory);
// The same for the memory this process may use.
std::uint64_t command_watch_default_queue_memory();

}  // namespace qor::ingress::config
