#pragma once
// The agent configuration named by QOR_AGENT_CONFIG, as far as the API
// server's start-up reads it: whether it has an `embedded` section, and that
// section's sandbox network policy. The nested remote-activator settings and
// the network policy are kept as JSON values for their own readers.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace qor::agent::config {

struct EmbeddedActivatorConfig {
  nlohmann::json sandbox_network;  // an object
  std::string redis_url;
  std::string namespace_;  // JSON key "namespace"
};

struct AgentConfig {
  std::uint64_t timeout_seconds = 60;
  std::optional<nlohmann::json> activator;  // an object when present
  std::optional<EmbeddedActivatorConfig> embedded;
};

// Reads one document with only white space after it; objects refuse unknown
// and repeated keys. The error is the JSON reader's text with its position.
json::Result<AgentConfig> parse(std::string_view text);

// Reads QOR_AGENT_CONFIG: nullopt when the variable is unset; otherwise the
// named file's configuration, or the file's I/O error or the reader's error as
// text. A variable that is set but empty names no readable file.
std::expected<std::optional<AgentConfig>, std::string> from_env();

}  // namespace qor::agent::config
