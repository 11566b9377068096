/*
 * Turns an agent configuration file into the agent API handle. build_agent_api reads and parses
 * the file, then chooses by the `embedded` section: without it the API is made directly, with it
 * new_embedded checks the configuration and awaits the in-process stack. Failures of these steps
 * come back as an IngressError in the result.
 */
#include "ingress/assembly/agent_step.hpp"

#include <chrono>

#include "base/clock.hpp"
#include "process/io_error.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;
using ApiHandle = std::shared_ptr<const ::qor::ingress::agent::AgentApi>;
using ApiResult = std::expected<ApiHandle, IngressError>;

namespace {

// Whether now plus `seconds` can be represented on the runtime's clock.
bool representable(std::uint64_t seconds) {
  // The count is unsigned 64-bit, so a configured timeout near its maximum lies beyond the steady
  // clock's range.
  return base::fits_after(std::chrono::steady_clock::now(),
                          std::chrono::duration<std::uint64_t>(seconds));
}

}  // namespace

asio::awaitable<ApiResult> new_embedded(
    ::qor::agent::config::AgentConfig config,
    std::shared_ptr<::qor::agent::activator::Environment> environment) {
  // The checks come first and with their own texts: nothing is connected
  // for a configuration that cannot work.
  if (config.activator) {
    // With both sections present this text is the one reported, since `activator` is tested before
    // `embedded`.
    ApiResult failed(std::unexpect, IngressError(kExactlyOneMode));
    co_return failed;
  }
  if (!config.embedded) {
    ApiResult failed(std::unexpect, IngressError(kEmbeddedRequired));
    co_return failed;
  }
  if (config.timeout_seconds == 0 || !representable(config.timeout_seconds)) {
    ApiResult failed(std::unexpect, IngressError(kBadTimeout));
    co_return failed;
  }
  auto made = co_await ::qor::ingress::agent::AgentApi::make_embedded(std::move(config),
                                                                      std::move(environment));
  // Starts as an error because a default-constructed expected would be a success holding a null
  // handle.
  ApiResult out(std::unexpect, IngressError(std::string()));
  if (made) {
    out = std::move(*made);
  } else {
    out = std::unexpected(IngressError(made.error().text, made.error().detail));
  }
  co_return out;
}

asio::awaitable<ApiResult> build_agent_api(
    asio::any_io_executor executor, std::string path,
    std::shared_ptr<::qor::agent::activator::Environment> environment) {
  ApiResult out(std::unexpect, IngressError(std::string()));
  auto text = process::read_file(path);
  if (!text) {
    out = std::unexpected(IngressError(text.error().display()));
    co_return out;
  }
  auto config = ::qor::agent::config::parse(*text);
  if (!config) {
    // The parser's own error is dropped; the caller sees only this fixed text.
    out = std::unexpected(IngressError(kInvalidAgentConfig));
    co_return out;
  }
  if (!config->embedded) {
    auto made = ::qor::ingress::agent::AgentApi::make(executor, std::move(*config));
    if (made) {
      out = std::move(*made);
    } else {
      out = std::unexpected(IngressError(made.error().display()));
    }
    co_return out;
  }
  // Tested before new_embedded's checks, so a missing environment is reported ahead of a bad mode
  // or timeout.
  if (!environment) {
    out = std::unexpected(IngressError(kEmbeddedNeedsEnvironment));
    co_return out;
  }
  out = co_await new_embedded(std::move(*config), std::move(environment));
  co_return out;
}

}  // namespace qor::ingress::assembly
