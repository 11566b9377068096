#pragma once
// The API server's service configuration: one JSON file named by `--config`,
// read once at start-up, validated, and never changed afterwards.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apiserver/create_mode.hpp"
#include "core/runtime_profile.hpp"
#include "json/reader.hpp"
#include "process/service_args.hpp"
#include "transport/peers.hpp"
#include "transport/tls.hpp"

namespace qor::apiserver::config {

using ::qor::apiserver::CreateMode;

// Whether the data-plane ingress runs inside this process.
enum class IngressMode : std::uint8_t {
  Embedded,    // "embedded"
  Standalone,  // "standalone"
};

std::string_view to_string(CreateMode mode);
std::string_view to_string(IngressMode mode);

// A listen address: an IPv4 or IPv6 literal with a port. Host names are not
// addresses. IPv6 text may carry a numeric scope id ("[fe80::1%2]:80").
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint32_t scope_id = 0;
  std::uint16_t port = 0;

  // "127.0.0.1:8080", "[::1]:8080"
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  // 127.0.0.0/8 with any port, or exactly ::1 (not the IPv4-mapped form).
  bool is_loopback() const;
  bool operator==(const SocketAddress&) const = default;
};

// Finding the coordinator's address in Redis.
struct Discovery {
  std::string redis_url;
  std::string namespace_;  // JSON key "namespace"
  std::uint64_t poll_seconds = 2;
  bool operator==(const Discovery&) const = default;
};

// The coordinator-link settings of the embedded ingress. The API server checks
// only that they are there and hands a copy to the ingress, which validates
// the values when it builds its coordinator connection.
struct ControlConfig {
  std::string redis_url;
  std::string namespace_;  // JSON key "namespace"
  transport::TlsFiles tls;
  std::uint64_t rpc_timeout_seconds = 0;
  std::uint64_t refresh_seconds = 0;
  std::uint64_t auth_cache_seconds = 0;
  std::uint64_t auth_cache_entries = 0;
  bool operator==(const ControlConfig&) const = default;
};

struct Config {
  std::optional<core::runtime_profile::RuntimeProfile> runtime_profile;
  SocketAddress listen;
  CreateMode create_mode = CreateMode::Central;
  bool loopback_http = false;
  std::string coordinator_address;
  std::optional<Discovery> discovery;
  transport::SecurityMode internal_security = transport::SecurityMode::Mtls;
  std::string ca;
  std::string certificate;
  std::string private_key;
  std::string server_name;
  std::uint64_t rpc_timeout_seconds = 0;
  std::uint64_t cache_entries = 0;
  std::uint64_t create_unknown_retention_seconds = 600;
  std::uint64_t auth_cache_ttl_seconds = 0;
  std::string agent_address;
  IngressMode ingress_mode = IngressMode::Embedded;
  std::optional<ControlConfig> ingress_control;

  // Checks the rules that reading cannot: the runtime profile, positive
  // bounds with one coordinator source, loopback-only plain HTTP, the ingress
  // mode's settings and the agent endpoint, in that order; the first failure
  // is the error.
  std::expected<void, std::string> validate() const;

  bool operator==(const Config&) const = default;
};

// The strict readers: object form (any key order, unknown and repeated keys
// refused) or array form (values in member order). The error is the reader's
// description, which the configuration file reader replaces with
// "invalid service configuration".
json::Status read_json(json::Reader& r, Discovery& out);
json::Status read_json(json::Reader& r, ControlConfig& out);
json::Status read_json(json::Reader& r, Config& out);
json::Result<Config> config_from_value(const nlohmann::json& value);

// Reads and converts the file named by `--config` in `args` (args[0] is the
// program).
std::expected<Config, process::ConfigError> read_config_from(const std::vector<std::string>& args);

}  // namespace qor::apiserver::config
