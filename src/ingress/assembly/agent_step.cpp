#include "ingress/assembly/agent_step.hpp"

#include <chrono>

#include "agent/api/local.hpp"
#include "agent/api/managed.hpp"
#include "process/io_error.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;

namespace {

// Whether now plus `seconds` can be represented on the runtime's clock.
bool representable(std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() -
                                                                     Clock::now());
  return seconds <= static_cast<std::uint64_t>(room.count());
}

}  // namespace

asio::awaitable<std::expected<AgentParts, IngressError>> new_embedded(
    agent::config::AgentConfig config, std::shared_ptr<agent::activator::Environment> environment) {
  using Out = std::expected<AgentParts, IngressError>;
  if (config.activator) {
    Out failed(std::unexpect, IngressError(kExactlyOneMode));
    co_return failed;
  }
  if (!config.embedded) {
    Out failed(std::unexpect, IngressError(kEmbeddedRequired));
    co_return failed;
  }
  if (config.timeout_seconds == 0 || !representable(config.timeout_seconds)) {
    {
    Out failed(std::unexpect, IngressError(kBadTimeout));
    co_return failed;
  }
  }
  auto control =
      co_await agent_api::local::LocalControl::connect(std::move(*config.embedded), environment);
  if (!control) {
    Out failed(std::unexpect, IngressError(control.error().display()));
    co_return failed;
  }
  AgentParts parts;
  parts.managed = std::make_shared<agent_api::managed::ManagedService>(std::move(*control));
  parts.timeout = std::chrono::seconds(config.timeout_seconds);
  Out built(std::move(parts));
  co_return built;
}

asio::awaitable<std::expected<AgentParts, IngressError>> build_agent_api(
    std::string path, std::shared_ptr<agent::activator::Environment> environment) {
  using Out = std::expected<AgentParts, IngressError>;
  auto text = process::read_file(path);
  if (!text) {
    Out failed(std::unexpect, IngressError(text.error().display()));
    co_return failed;
  }
  auto config = agent::config::parse(*text);
  if (!config) {
    Out failed(std::unexpect, IngressError(kInvalidAgentConfig));
    co_return failed;
  }
  if (!config->embedded) {
    // The remote mode's client is built by the agent API itself, which this
    // build does not have yet.
    {
    Out failed(std::unexpect, IngressError(kRemoteNotBuilt));
    co_return failed;
  }
  }
  if (!environment) {
    Out failed(std::unexpect, IngressError(kEmbeddedNeedsEnvironment));
    co_return failed;
  }
  auto built = co_await new_embedded(std::move(*config), std::move(environment));
  co_return built;
}

}  // namespace qor::ingress::assembly
