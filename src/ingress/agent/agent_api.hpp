#pragma once
// The agent API of the ingress: the managed service that turns access
// targets into activated bindings, with the time budget of one agent request,
// built once at start-up from the agent configuration file, in one of two
// modes: remote (independent activators over HTTP(S), at fixed addresses or
// found through Redis) or embedded (the activator runs in this process over
// the agent state in Redis and the given environment side).
//
//   auto api = AgentApi::make(executor, std::move(config));           // remote
//   auto api = co_await AgentApi::make_embedded(std::move(config), env);  // embedded
//   install(*ingress, *api);   // before the ingress is shared (install.hpp)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/activator/environment.hpp"
#include "agent/api/managed.hpp"
#include "agent/config/agent_config.hpp"
#include "agent/core/error.hpp"
#include "base/detailed_error.hpp"

namespace qor::ingress::agent {

using AgentError = qor::agent::Error;
using AgentErrorKind = qor::agent::ErrorKind;
template <class T>
using AgentResult = agent_api::Result<T>;
using agent_api::RequestContext;
using agent_api::managed::ManagedService;

// The error of a request that is not valid, with its message.
inline AgentError invalid(std::string message) {
  return AgentError(AgentErrorKind::Invalid, std::move(message));
}

// Why an agent API could not be built: an agent error (its display form is
// the start-up text) or the file-system error of reading the CA file, with
// what the text does not say beside it (the credential key's variable, file
// and reason) when there is something to add.
class ConfigError : public base::DetailedError {
 public:
  explicit ConfigError(AgentError error)
      : DetailedError(error.display()), agent_(std::move(error)) {}
  explicit ConfigError(std::string io_text) : DetailedError(std::move(io_text)) {}

  // The agent error, or null for a file-system error.
  const AgentError* agent() const { return agent_ ? &*agent_ : nullptr; }

 private:
  std::optional<AgentError> agent_;
};

inline constexpr std::string_view kAgentApiPrefix = "/api/agent/v2";
inline constexpr std::string_view kEmbeddedNeedsEnvironment =
    "embedded Activator requires the environment service";

class AgentApi {
 public:
  AgentApi(std::shared_ptr<ManagedService> managed, std::chrono::seconds timeout)
      : managed_(std::move(managed)), timeout_(timeout) {}

  // Remote mode, from the parsed configuration. The discovery refresh task,
  // when discovery is configured, runs on `executor` until the API is dropped.
  [[nodiscard]] static std::expected<std::shared_ptr<const AgentApi>, ConfigError> make(
      const boost::asio::any_io_executor& executor, qor::agent::config::AgentConfig config);

  // The embedded mode's own checks, in order: no `activator`, an `embedded`
  // section, a usable timeout. Nothing is connected.
  // The remote section, when present, must read first: a key it does not
  // know fails like any other key of the file.
  [[nodiscard]] static std::expected<void, ConfigError> check_embedded(
      const qor::agent::config::AgentConfig& config);
  // Embedded mode: the checks, then the agent state on the configured Redis
  // (its schema check), the activator over `environment`, the in-process
  // control. `timeout_seconds` bounds each agent request.
  [[nodiscard]] static boost::asio::awaitable<
      std::expected<std::shared_ptr<const AgentApi>, ConfigError>>
  make_embedded(qor::agent::config::AgentConfig config,
                std::shared_ptr<qor::agent::activator::Environment> environment);

  // The whole start-up step for the file named by QOR_AGENT_CONFIG: read it
  // (the I/O error's text), parse it (the reader's text, naming the key),
  // then `embedded` present selects the embedded mode over `environment`
  // (required then), otherwise the remote mode.
  [[nodiscard]] static boost::asio::awaitable<
      std::expected<std::shared_ptr<const AgentApi>, ConfigError>>
  load(boost::asio::any_io_executor executor, std::string path,
       std::shared_ptr<qor::agent::activator::Environment> environment);

  // Whether the raw request path (no query, no decoding, case-sensitive) is
  // the prefix itself or lies below it.
  static bool matches(std::string_view path);

  ManagedService& managed() const { return *managed_; }
  const std::shared_ptr<ManagedService>& managed_handle() const { return managed_; }
  std::chrono::seconds timeout() const { return timeout_; }
  // A fresh context of one agent request, bounded by the timeout.
  std::shared_ptr<RequestContext> new_context() const {
    return std::make_shared<RequestContext>(timeout_);
  }

 private:
  std::shared_ptr<ManagedService> managed_;
  std::chrono::seconds timeout_;
};

}  // namespace qor::ingress::agent
