#pragma once
// The process's activator as the in-process control sees it: lookups, the
// activation cache and the binding's creation forwarded to the activator;
// the environment side's checks and deletions through its environment, their
// errors converted into agent errors.

#include <memory>

#include "agent/activator/activator.hpp"
#include "agent/api/local.hpp"

namespace qor::agent_api::local {

class ProcessActivator final : public InProcessActivator {
 public:
  explicit ProcessActivator(std::shared_ptr<agent::activator::Activator> activator)
      : activator_(std::move(activator)) {}

  agent::store::Repository& repository() override;
  boost::asio::awaitable<Result<agent::TemplateVersion>> template_version(
      const std::string& tenant, const std::string& name, const std::string& version) override;
  boost::asio::awaitable<Result<agent::AgentBinding>> binding(const agent::Scope& scope) override;
  boost::asio::awaitable<void> invalidate(const agent::Scope& scope) override;
  boost::asio::awaitable<Result<activator::Target>> activate_with_cache(
      const agent::Scope& scope, const std::optional<std::string>& expected_generation,
      bool bypass_cache, std::uint64_t deadline_ms) override;
  boost::asio::awaitable<Result<agent::AgentBinding>> prepare_binding(
      const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
      const activator::Parameters& parameters) override;
  boost::asio::awaitable<Status> validate_template_execution(
      const agent::TemplateVersion& template_version) override;
  boost::asio::awaitable<Result<EnvironmentDeletion>> delete_environment(
      const agent::AgentBinding& binding) override;

  const std::shared_ptr<agent::activator::Activator>& activator() const { return activator_; }

 private:
  std::shared_ptr<agent::activator::Activator> activator_;
};

}  // namespace qor::agent_api::local
