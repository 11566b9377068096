#pragma once
// The agent API step of the assembly: the agent configuration named by
// QOR_AGENT_CONFIG, and, for an embedded activator, the whole in-process
// control stack (agent state on Redis after its schema check, activator,
// in-process control, managed service).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "agent/config/agent_config.hpp"
#include "ingress/agent/agent_api.hpp"
#include "ingress/assembly/error.hpp"
#include "ingress/assembly/service.hpp"

namespace qor::ingress::assembly {

inline constexpr const char* kInvalidAgentConfig = "invalid Agent configuration";
inline constexpr const char* kEmbeddedNeedsEnvironment =
    "embedded Activator requires a Environment service";
inline constexpr const char* kExactlyOneMode = "configure exactly one Activator mode";
inline constexpr const char* kEmbeddedRequired = "embedded Activator configuration required";
inline constexpr const char* kBadTimeout = "Agent timeout must be positive and representable";

// Reads and parses the file at `path` ("invalid Agent configuration" when it
// does not parse, the I/O error's text when it cannot be read) and builds the
// agent API: over remote activators without an `embedded` section (their
// client's discovery task, if any, runs on `executor`), otherwise over the
// embedded activator, which needs `environment`.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::shared_ptr<const ::qor::ingress::agent::AgentApi>, IngressError>>
build_agent_api(boost::asio::any_io_executor executor, std::string path,
                std::shared_ptr<::qor::agent::activator::Environment> environment);

// The embedded mode over a parsed configuration: its checks in order (with
// the texts above), then the control stack over the agent state on Redis.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::shared_ptr<const ::qor::ingress::agent::AgentApi>, IngressError>>
new_embedded(::qor::agent::config::AgentConfig config,
             std::shared_ptr<::qor::agent::activator::Environment> environment);

}  // namespace qor::ingress::assembly
