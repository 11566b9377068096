#include "agent/config/agent_config.hpp"

#include <cstdlib>

#include "json/schema.hpp"
#include "process/io_error.hpp"

namespace qor::agent::config {

json::Status read_json(json::Reader& r, DiscoveryConfig& out) {
  static const json::Struct<DiscoveryConfig> reader{
      "DiscoveryConfig",
      json::UnknownKeys::Refuse,
      {json::required("redis_url", &DiscoveryConfig::redis_url),
       json::required("namespace", &DiscoveryConfig::ns),
       json::defaulted("refresh_seconds", &DiscoveryConfig::refresh_seconds)}};
  return reader.read(r, out);
}

namespace {

const json::Struct<ActivatorConfig>& activator_reader() {
  static const json::Struct<ActivatorConfig> reader{
      "ActivatorConfig",
      json::UnknownKeys::Refuse,
      {json::defaulted("urls", &ActivatorConfig::urls),
       json::optional("discovery", &ActivatorConfig::discovery),
       json::required("token_env", &ActivatorConfig::token_env),
       json::optional("ca_path", &ActivatorConfig::ca_path),
       json::defaulted("allow_plaintext", &ActivatorConfig::allow_plaintext)}};
  return reader;
}

struct ReadActivator {
  json::Status operator()(json::Reader& r, ActivatorConfig& out) const {
    return activator_reader().read(r, out);
  }
};

const json::Struct<EmbeddedActivatorConfig>& embedded_reader() {
  static const json::Struct<EmbeddedActivatorConfig> reader{
      "EmbeddedActivatorConfig",
      json::UnknownKeys::Refuse,
      {json::required("sandbox_network", &EmbeddedActivatorConfig::sandbox_network),
       json::required("redis_url", &EmbeddedActivatorConfig::redis_url),
       json::required("namespace", &EmbeddedActivatorConfig::namespace_)}};
  return reader;
}

struct ReadEmbedded {
  json::Status operator()(json::Reader& r, EmbeddedActivatorConfig& out) const {
    return embedded_reader().read(r, out);
  }
};

const json::Struct<AgentConfig>& agent_reader() {
  static const json::Struct<AgentConfig> reader{
      "AgentConfig",
      json::UnknownKeys::Refuse,
      {json::defaulted("timeout_seconds", &AgentConfig::timeout_seconds),
       json::defaulted("activator", &AgentConfig::activator, json::nullable(ReadActivator{})),
       json::defaulted("embedded", &AgentConfig::embedded, json::nullable(ReadEmbedded{}))}};
  return reader;
}

}  // namespace

json::Result<AgentConfig> parse(std::string_view text) {
  return json::parse<AgentConfig>(
      text, [](json::Reader& r, AgentConfig& out) { return agent_reader().read(r, out); });
}

std::expected<std::optional<AgentConfig>, base::DetailedError> from_env() {
  const char* path = std::getenv("QOR_AGENT_CONFIG");
  if (path == nullptr) return std::optional<AgentConfig>{};
  auto text = process::read_file(path);
  if (!text) return std::unexpected(base::DetailedError(text.error().display()));
  auto config = parse(*text);
  if (!config) {
    return std::unexpected(
        base::DetailedError(std::string(kInvalidAgentConfig), config.error().display()));
  }
  return std::optional<AgentConfig>(std::move(*config));
}

}  // namespace qor::agent::config
