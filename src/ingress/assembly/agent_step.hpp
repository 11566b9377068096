#pragma once
// The agent API step of the assembly: the agent configuration named by
// QOR_AGENT_CONFIG, and, for an embedded activator, the whole in-process
// control stack (agent state on Redis after its schema check, activator,
// in-process control, managed service).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "agent/config/agent_config.hpp"
#include "ingress/assembly/error.hpp"
#include "ingress/assembly/service.hpp"

namespace qor::ingress::assembly {

inline constexpr const char* kInvalidAgentConfig = "invalid Agent configuration";
inline constexpr const char* kEmbeddedNeedsEnvironment =
    "embedded Activator requires a Environment service";
inline constexpr const char* kExactlyOneMode = "configure exactly one Activator mode";
inline constexpr const char* kEmbeddedRequired = "embedded Activator configuration required";
inline constexpr const char* kBadTimeout = "Agent timeout must be positive and representable";
inline constexpr const char* kRemoteNotBuilt =
    "remote Activator mode is not available in this build";

// Reads and parses the file at `path` ("invalid Agent configuration" when it
// does not parse, the I/O error's text when it cannot be read) and builds the
// agent API's parts. `environment` is required by the embedded mode.
[[nodiscard]] boost::asio::awaitable<std::expected<AgentParts, IngressError>> build_agent_api(
    std::string path, std::shared_ptr<agent::activator::Environment> environment);

// The embedded mode over a parsed configuration (its checks in order, then
// the control stack).
[[nodiscard]] boost::asio::awaitable<std::expected<AgentParts, IngressError>> new_embedded(
    agent::config::AgentConfig config, std::shared_ptr<agent::activator::Environment> environment);

}  // namespace qor::ingress::assembly
