#include "agent/config/agent_config.hpp"

#include <cstdlib>

#include "json/schema.hpp"
#include "process/io_error.hpp"

namespace qor::agent::config {
namespace {

// A JSON object, read whole (the reader of its own type checks its members).
struct ReadObject {
  json::Status operator()(json::Reader& r, nlohmann::json& out) const {
    auto token = r.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if ((*token)->kind != json::TokenKind::BeginObject) {
      const json::Token& t = **token;
      auto wrong = r.invalid_type(t, "a map");
      (void)r.next();
      return std::unexpected(std::move(wrong));
    }
    return json::read_json(r, out);
  }
};

const json::Struct<EmbeddedActivatorConfig>& embedded_reader() {
  static const json::Struct<EmbeddedActivatorConfig> reader{
      "EmbeddedActivatorConfig",
      json::UnknownKeys::Refuse,
      {json::required("sandbox_network", &EmbeddedActivatorConfig::sandbox_network, ReadObject{}),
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
       json::defaulted("activator", &AgentConfig::activator, json::nullable(ReadObject{})),
       json::defaulted("embedded", &AgentConfig::embedded, json::nullable(ReadEmbedded{}))}};
  return reader;
}

}  // namespace

json::Result<AgentConfig> parse(std::string_view text) {
  return json::parse<AgentConfig>(
      text, [](json::Reader& r, AgentConfig& out) { return agent_reader().read(r, out); });
}

std::expected<std::optional<AgentConfig>, std::string> from_env() {
  const char* path = std::getenv("QOR_AGENT_CONFIG");
  if (path == nullptr) return std::optional<AgentConfig>{};
  auto text = process::read_file(path);
  if (!text) return std::unexpected(text.error().display());
  auto config = parse(*text);
  if (!config) return std::unexpected(config.error().display());
  return std::optional<AgentConfig>(std::move(*config));
}

}  // namespace qor::agent::config
