#pragma once
// The agent configuration named by QOR_AGENT_CONFIG. Every section is read
// into its own type straight from the file's text, so a key given twice at any
// depth is refused and every error points at the place in the file as the
// operator wrote it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/network.hpp"
#include "base/detailed_error.hpp"
#include "json/reader.hpp"

namespace qor::agent::config {

// The "discovery" member of the remote activator settings: activator
// instances found in Redis instead of fixed addresses.
struct DiscoveryConfig {
  std::string redis_url;
  std::string ns;                     // JSON "namespace"
  std::uint64_t refresh_seconds = 5;  // 1..300, checked when discovery starts
};

// An object with "redis_url", "namespace" and optional "refresh_seconds";
// any other member and any repeated member are refused.
[[nodiscard]] json::Status read_json(json::Reader& r, DiscoveryConfig& out);

// The "activator" section: independent activator processes.
struct ActivatorConfig {
  std::vector<std::string> urls;
  std::optional<DiscoveryConfig> discovery;
  std::string token_env;  // names the variable that holds the bearer token
  std::optional<std::string> ca_path;
  bool allow_plaintext = false;
};

// The "embedded" section: the activator inside this process.
struct EmbeddedActivatorConfig {
  network::SandboxNetworkPolicy sandbox_network;
  std::string redis_url;
  std::string namespace_;  // JSON key "namespace"
};

struct AgentConfig {
  std::uint64_t timeout_seconds = 60;
  std::optional<ActivatorConfig> activator;
  std::optional<EmbeddedActivatorConfig> embedded;
};

// Reads one document with only white space after it; objects refuse unknown
// and repeated keys. The error is the JSON reader's text with its position.
[[nodiscard]] json::Result<AgentConfig> parse(std::string_view text);

// The text of a file of QOR_AGENT_CONFIG that does not read as one.
inline constexpr std::string_view kInvalidAgentConfig = "invalid Agent configuration";

// Reads QOR_AGENT_CONFIG: nullopt when the variable is unset; otherwise the
// named file's configuration, or the file's I/O error, or kInvalidAgentConfig
// with the reader's words (naming the key, line and column) as its detail. A
// variable that is set but empty names no readable file.
[[nodiscard]] std::expected<std::optional<AgentConfig>, base::DetailedError> from_env();

}  // namespace qor::agent::config
