#pragma once
// The remote control: every operation is one JSON request over HTTP(S) to an
// independent activator instance under "/internal/qor/v1/". Instances come
// from a fixed list of origins or from the registry in Redis; calls about one
// binding go to the instance ranked first for it, the others rotate. A call
// tries a second instance only when the first could not be connected; any
// answer, whatever its status, is final.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/control.hpp"
#include "agent/api/discovery.hpp"
#include "transport/secret.hpp"

namespace boost::asio {
class any_io_executor;
}
namespace qor::net::http1 {
class Client;
}

namespace qor::agent_api::client {

// The largest answer body read from an activator.
inline constexpr std::uint64_t kResponseLimit = 1024 * 1024;
// Connecting, TLS handshake included, may take at most this long.
inline constexpr std::chrono::seconds kConnectTimeout{3};

struct ClientSettings {
  std::vector<std::string> urls;
  transport::Secret token;                 // sent as the bearer credential
  std::chrono::nanoseconds timeout{0};     // upper bound of any one call
  std::optional<std::string> root_ca_pem;  // trusted root for https origins
  bool allow_plaintext = false;            // admits http origins
};

class ActivatorClient final : public activator::Control {
 public:
  // A fixed membership of `settings.urls`, sorted by origin.
  [[nodiscard]] static Result<std::shared_ptr<ActivatorClient>> make(ClientSettings settings);
  // An initially empty membership kept by a refresh task on `executor`; the
  // task stops when the client is dropped. `settings.urls` must be empty.
  [[nodiscard]] static Result<std::shared_ptr<ActivatorClient>> with_discovery(
      const boost::asio::any_io_executor& executor, const discovery::DiscoveryConfig& discovery,
      ClientSettings settings);
  ~ActivatorClient() override;

  boost::asio::awaitable<Result<agent::AgentBinding>> prepare_binding(
      RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
      const activator::Parameters& parameters) override;
  boost::asio::awaitable<Result<void>> publish(
      RequestContext& context, const std::string& tenant,
      const agent::TemplateVersion& template_version) override;
  boost::asio::awaitable<Result<agent::TemplateVersion>> template_version(
      RequestContext& context, const std::string& tenant, const std::string& name,
      const std::string& version) override;
  boost::asio::awaitable<Result<agent::AgentBinding>> binding(RequestContext& context,
                                                              const agent::Scope& scope) override;
  boost::asio::awaitable<Result<activator::BindingPage>> list_bindings(
      RequestContext& context, const activator::BindingList& list) override;
  boost::asio::awaitable<Result<void>> delete_binding(RequestContext& context,
                                                      const agent::Scope& scope) override;
  boost::asio::awaitable<Result<activator::Target>> activate(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation) override;
  boost::asio::awaitable<Result<activator::Target>> activate_with_cache(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation, bool bypass_cache) override;

  // Stops the discovery refresh task, when there is one, and joins it.
  boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound) override;

  // The current membership (for diagnostics and tests).
  std::vector<discovery::ActivatorEndpoint> members() const { return members_->snapshot(); }

  // One answer of an activator: its status and whole body.
  struct Answer {
    unsigned status = 0;
    std::string body;
  };
  // One exchange: endpoints ordered by `scope` (validated first) or by
  // rotation, at most two attempts, the second only after a failure to
  // connect. The answer's body is not interpreted here.
  boost::asio::awaitable<Result<Answer>> request(RequestContext& context, std::string_view path,
                                                 const agent::Scope* scope, std::string body,
                                                 bool write);

 private:
  ActivatorClient(transport::Secret token, std::chrono::nanoseconds timeout,
                  std::shared_ptr<discovery::Membership> members,
                  std::shared_ptr<net::http1::Client> http);
  [[nodiscard]] static Result<std::shared_ptr<ActivatorClient>> build(
      ClientSettings settings, const boost::asio::any_io_executor* executor,
      const discovery::DiscoveryConfig* discovery);

  transport::Secret token_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<discovery::Membership> members_;
  std::shared_ptr<net::http1::Client> http_;
  std::unique_ptr<discovery::DiscoveryTask> discovery_task_;
  std::atomic<std::size_t> rotation_{0};
};

}  // namespace qor::agent_api::client
