/*
 * Turns the agent configuration into a ready agent API, over remote activators or over one running
 * in this process, and recognises the request paths that belong to that API. The load step reads
 * and parses the file, then picks the mode by whether the embedded section is present: the remote
 * build is synchronous, the embedded one awaits a connection. Both validate the configuration
 * before building anything, and both end in a ManagedService wrapped in an immutable AgentApi that
 * carries the request timeout.
 */
#include "ingress/agent/agent_api.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <limits>
#include <vector>

#include "agent/api/client.hpp"
#include "agent/api/discovery.hpp"
#include "agent/api/local.hpp"
#include "base/clock.hpp"
#include "core/unicode.hpp"
#include "json/schema.hpp"
#include "process/io_error.hpp"

namespace qor::ingress::agent {

namespace asio = boost::asio;

namespace {

// Now plus `seconds` must fit the monotonic clock.
bool usable_timeout(std::uint64_t seconds) {
  // The count stays an unsigned 64-bit number here, so a huge configured value reaches the range
  // check unnarrowed. Callers convert to std::chrono::seconds, whose count is signed, only after
  // this has passed.
  return seconds != 0 && base::fits_after(std::chrono::steady_clock::now(),
                                          std::chrono::duration<std::uint64_t>(seconds));
}

constexpr std::string_view kBadTimeout = "Agent timeout must be positive and representable";
constexpr std::string_view kExactlyOneMode = "configure exactly one Activator mode";

}  // namespace

bool AgentApi::matches(std::string_view path) {
  // The length tests come first so that the index below is in range. With the 13-character prefix,
  // "/api/agent/v2/x" matches because index 13 is a slash, while "/api/agent/v2x" does not.
  if (path.size() == kAgentApiPrefix.size()) return path == kAgentApiPrefix;
  if (path.size() < kAgentApiPrefix.size() + 1) return false;
  return path.substr(0, kAgentApiPrefix.size()) == kAgentApiPrefix &&
         path[kAgentApiPrefix.size()] == '/';
}

std::expected<std::shared_ptr<const AgentApi>, ConfigError> AgentApi::make(
    const asio::any_io_executor& executor, qor::agent::config::AgentConfig config) {
  using Out = std::expected<std::shared_ptr<const AgentApi>, ConfigError>;
  if (!usable_timeout(config.timeout_seconds)) {
    return Out(std::unexpect, invalid(std::string(kBadTimeout)));
  }
  if (!config.activator) {
    return Out(std::unexpect, invalid("independent Activator configuration required"));
  }
  if (config.embedded) return Out(std::unexpect, invalid(std::string(kExactlyOneMode)));
  // Refers into the by-value config, so the moves below empty only this call's own copy.
  auto& settings = config.activator;

  const char* token = std::getenv(settings->token_env.c_str());
  // getenv stops reading the name at its first NUL, so a name containing one would look up a
  // shorter, different variable. Such a name is refused whatever the lookup returned.
  if (settings->token_env.find('\0') != std::string::npos || token == nullptr ||
      !core::unicode::is_valid_utf8(token)) {
    return Out(std::unexpect, invalid("Activator token environment variable missing"));
  }
  std::optional<std::string> root_ca;
  if (settings->ca_path) {
    auto pem = process::read_file(*settings->ca_path);
    if (!pem) return Out(std::unexpect, ConfigError(pem.error().display()));
    root_ca = std::move(*pem);
  }
  if (settings->discovery && !settings->urls.empty()) {
    return Out(std::unexpect, invalid("configure either activator.urls or discovery"));
  }
  agent_api::client::ClientSettings client;
  client.urls = std::move(settings->urls);
  client.token = transport::Secret(std::string(token));
  client.timeout = std::chrono::seconds(config.timeout_seconds);
  client.root_ca_pem = std::move(root_ca);
  client.allow_plaintext = settings->allow_plaintext;
  // With discovery configured, the check above guarantees that client.urls is empty here.
  auto built = settings->discovery ? agent_api::client::ActivatorClient::with_discovery(
                                         executor, *settings->discovery, std::move(client))
                                   : agent_api::client::ActivatorClient::make(std::move(client));
  if (!built) return Out(std::unexpect, ConfigError(std::move(built.error())));
  auto managed = std::make_shared<ManagedService>(std::move(*built), executor);
  // The same timeout bounds the remote client and the contexts made by new_context.
  return Out(std::make_shared<const AgentApi>(std::move(managed),
                                              std::chrono::seconds(config.timeout_seconds)));
}

std::expected<void, ConfigError> AgentApi::check_embedded(
    const qor::agent::config::AgentConfig& config) {
  if (config.activator) {
    return std::unexpected(ConfigError(invalid(std::string(kExactlyOneMode))));
  }
  if (!config.embedded) {
    return std::unexpected(ConfigError(invalid("embedded Activator configuration required")));
  }
  if (!usable_timeout(config.timeout_seconds)) {
    return std::unexpected(ConfigError(invalid(std::string(kBadTimeout))));
  }
  return {};
}

asio::awaitable<std::expected<std::shared_ptr<const AgentApi>, ConfigError>>
AgentApi::make_embedded(qor::agent::config::AgentConfig config,
                        std::shared_ptr<qor::agent::activator::Environment> environment) {
  using Out = std::expected<std::shared_ptr<const AgentApi>, ConfigError>;
  // Repeats what load has already checked, because this function can also be called directly. It
  // guarantees that config.embedded is set before it is dereferenced below.
  if (auto ok = check_embedded(config); !ok) {
    Out refused = std::unexpected(std::move(ok.error()));
    co_return refused;
  }
  const auto timeout = std::chrono::seconds(config.timeout_seconds);
  // Lives in the coroutine frame, so the pointer handed to connect stays valid while this
  // coroutine is suspended. It is used only when connecting fails.
  std::string detail;
  auto control = co_await agent_api::local::LocalControl::connect(std::move(*config.embedded),
                                                                  std::move(environment), &detail);
  if (!control) {
    ConfigError error(std::move(control.error()));
    error.detail = std::move(detail);
    Out failed = std::unexpected(std::move(error));
    co_return failed;
  }
  // Unlike make, no executor is passed in, so the service gets the one this coroutine runs on.
  auto executor = co_await asio::this_coro::executor;
  auto managed = std::make_shared<ManagedService>(std::move(*control), std::move(executor));
  Out built = std::make_shared<const AgentApi>(std::move(managed), timeout);
  co_return built;
}

asio::awaitable<std::expected<std::shared_ptr<const AgentApi>, ConfigError>> AgentApi::load(
    asio::any_io_executor executor, std::string path,
    std::shared_ptr<qor::agent::activator::Environment> environment) {
  using Out = std::expected<std::shared_ptr<const AgentApi>, ConfigError>;
  auto text = process::read_file(path);
  if (!text) {
    Out unreadable = std::unexpected(ConfigError(text.error().display()));
    co_return unreadable;
  }
  auto config = qor::agent::config::parse(*text);
  if (!config) {
    Out unparsable = std::unexpected(ConfigError(config.error().display()));
    co_return unparsable;
  }
  // A file with neither section also goes this way, and make refuses it for want of an activator.
  // A file with both sections goes on to check_embedded, which refuses it.
  if (!config->embedded) co_return make(executor, std::move(*config));
  if (auto ok = check_embedded(*config); !ok) {
    Out refused = std::unexpected(std::move(ok.error()));
    co_return refused;
  }
  // Tested after the configuration, so a faulty file is reported before a missing environment.
  if (!environment) {
    Out missing = std::unexpected(ConfigError(std::string(kEmbeddedNeedsEnvironment)));
    co_return missing;
  }
  co_return co_await make_embedded(std::move(*config), std::move(environment));
}

}  // namespace qor::ingress::agent
