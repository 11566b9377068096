#pragma once
// The API server's service configuration: one JSON file named by `--config`,
// read once at start-up, validated, and never changed afterwards.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apiserver/environment/create_mode.hpp"
#include "base/detailed_error.hpp"
#include "base/seconds.hpp"
#include "core/runtime_profile.hpp"
#include "ingress/config/control_config.hpp"
#include "json/reader.hpp"
#include "process/service_args.hpp"
#include "transport/peers.hpp"
#include "transport/socket_address.hpp"
#include "transport/tls.hpp"

namespace qor::apiserver::process {

using environment::CreateMode;
using ::qor::ingress::config::ControlConfig;
using ::qor::transport::SocketAddress;

// Whether the data-plane ingress runs inside this process.
enum class IngressMode : std::uint8_t {
  Embedded,    // "embedded"
  Standalone,  // "standalone"
};

std::string_view to_string(CreateMode mode);
std::string_view to_string(IngressMode mode);

// Finding the coordinator's address in Redis.
struct Discovery {
  std::string redis_url;
  std::string namespace_;  // JSON key "namespace"
  std::uint64_t poll_seconds = 2;

  bool operator==(const Discovery&) const = default;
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
  // is the error. Its detail names the keys that break the rule, which the
  // error's text may not.
  std::expected<void, base::DetailedError> validate() const;

  // The seconds settings as typed spans, saturated at base::kLongestSpan (the
  // file allows up to 2^64-1): code past the configuration reads these, never
  // the raw counts, so no later sum or comparison overflows.
  std::chrono::seconds rpc_timeout() const { return base::saturating_seconds(rpc_timeout_seconds); }
  std::chrono::seconds create_unknown_retention() const {
    return base::saturating_seconds(create_unknown_retention_seconds);
  }

  bool operator==(const Config&) const = default;
};

// The strict readers: object form (any key order, unknown and repeated keys
// refused) or array form (values in member order). The error is the reader's
// description, which the configuration file reader replaces with
// "invalid service configuration".
json::Status read_json(json::Reader& r, Discovery& out);
json::Status read_json(json::Reader& r, Config& out);

// Reads and converts the file named by `--config` in `args` (args[0] is the
// program).
std::expected<Config, ::qor::process::ConfigError> read_config_from(
    const std::vector<std::string>& args);

}  // namespace qor::apiserver::process
