#pragma once
// The in-process control: every operation runs inside this process, on the
// process's one activator. Lookups and activations are the activator's own;
// publishing, preparing, listing and deleting are the activator's binding
// operations, whose record steps are the agent state's (one optimistic
// transaction per write). The control itself only marks the request's write
// progress and turns the request's deadline into the activator's.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "agent/activator/activator.hpp"
#include "agent/activator/environment.hpp"
#include "agent/api/control.hpp"
#include "agent/config/agent_config.hpp"

namespace qor::agent_api::local {

class LocalControl final : public activator::Control {
 public:
  explicit LocalControl(std::shared_ptr<agent::activator::Activator> activator)
      : activator_(std::move(activator)) {}

  // The in-process control of the embedded activator: the agent state on the
  // configured Redis (3-second commands, 64 at once) after its schema check,
  // the credential key of QOR_CREDENTIAL_KEY_FILE, and an activator over the
  // state and `environment`. Store failures as agent errors; a credential
  // key failure also fills `detail`, when given, with the key's variable,
  // file and reason.
  static boost::asio::awaitable<Result<std::shared_ptr<LocalControl>>> connect(
      agent::config::EmbeddedActivatorConfig embedded,
      std::shared_ptr<agent::activator::Environment> environment, std::string* detail = nullptr);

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
  // Three resumable phases: mark "deleting", delete the environment (confirmed
  // or already gone), remove the records. A stop after the mark leaves the
  // binding "deleting"; calling again resumes.
  boost::asio::awaitable<Result<void>> delete_binding(RequestContext& context,
                                                      const agent::Scope& scope) override;
  boost::asio::awaitable<Result<activator::Target>> activate(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation) override;
  boost::asio::awaitable<Result<activator::Target>> activate_with_cache(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation, bool bypass_cache) override;

  const std::shared_ptr<agent::activator::Activator>& activator() const { return activator_; }

 private:
  std::shared_ptr<agent::activator::Activator> activator_;
};

}  // namespace qor::agent_api::local
