#pragma once
// The in-process control: every operation runs inside this process, over the
// agent state's record store and the process's activator. Reads are passed to
// the activator; publishing, listing and deleting run their record steps
// here, each write one optimistic transaction.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/activator/environment.hpp"
#include "agent/api/control.hpp"
#include "agent/config/agent_config.hpp"
#include "agent/store/model.hpp"

namespace qor::agent_api::local {

// How the environment side answered the deletion of a binding's environment.
enum class EnvironmentDeletion : std::uint8_t {
  Gone,        // it does not exist (any more)
  Deleted,     // an observation of this environment in the deleted state
  NotDeleted,  // an observation of this environment in another state
};

// What the in-process control needs of the process's activator and of the
// environment side behind it. The activator of the process provides it; its
// errors are agent errors already (store and environment errors converted).
class InProcessActivator {
 public:
  virtual ~InProcessActivator() = default;

  // The record store of the agent state.
  virtual agent::store::Repository& repository() = 0;
  // A published version through the state's template cache (NotFound when absent).
  virtual boost::asio::awaitable<Result<agent::TemplateVersion>> template_version(
      const std::string& tenant, const std::string& name, const std::string& version) = 0;
  // The stored binding (NotFound when absent).
  virtual boost::asio::awaitable<Result<agent::AgentBinding>> binding(
      const agent::Scope& scope) = 0;
  // Forgets the cached activation of the binding.
  virtual boost::asio::awaitable<void> invalidate(const agent::Scope& scope) = 0;
  // Activation through the activation cache; `deadline_ms` in Unix milliseconds.
  virtual boost::asio::awaitable<Result<activator::Target>> activate_with_cache(
      const agent::Scope& scope, const std::optional<std::string>& expected_generation,
      bool bypass_cache, std::uint64_t deadline_ms) = 0;
  // The binding's creation once its launch configuration passed: the template
  // version, its execution with the rendered mounts and the launch
  // environment checked by the environment side, then the binding created or
  // an equal one confirmed.
  virtual boost::asio::awaitable<Result<agent::AgentBinding>> prepare_binding(
      const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
      const activator::Parameters& parameters) = 0;
  // The environment side's check of the template's execution, mounts left out
  // (they name binding parameters and are checked per binding).
  virtual boost::asio::awaitable<Status> validate_template_execution(
      const agent::TemplateVersion& template_version) = 0;
  // Deletes the binding's environment; an observation that does not name this
  // binding's environment is an error (Unavailable "Environment response
  // identity mismatch").
  virtual boost::asio::awaitable<Result<EnvironmentDeletion>> delete_environment(
      const agent::AgentBinding& binding) = 0;
};

// ---- Record steps over the agent state's store ----

// The page token of a listing: URL-safe Base64 without padding of
// {"scope":[tenant,template,version],"after":key}.
struct PageCursor {
  std::string tenant;
  std::string template_name;
  std::string version;
  std::string after;  // the record key text of the last binding of the page
  bool operator==(const PageCursor&) const = default;
};
std::string encode_page_token(const PageCursor& cursor);
// nullopt for anything that is not exactly such a token.
std::optional<PageCursor> decode_page_token(std::string_view token);

// The record keys of a binding and of its sealed launch configuration.
[[nodiscard]] agent::store::Result<agent::store::Key> binding_key(const agent::Scope& scope);
[[nodiscard]] agent::store::Result<agent::store::Key> launch_key(const agent::Scope& scope);

// One page of the version's bindings in key order, strictly after the
// token's key; the next token only when more follow.
boost::asio::awaitable<Result<activator::BindingPage>> list_page(
    agent::store::Repository& repository, activator::BindingList list);
// Creates the version's record, or accepts an equal existing one without
// writing (Conflict "template versions are immutable" when it differs).
boost::asio::awaitable<Status> publish_record(agent::store::Repository& repository,
                                              std::string tenant,
                                              agent::TemplateVersion template_version);
// Marks the binding "deleting" (at most 32 attempts) and returns it.
boost::asio::awaitable<Result<agent::AgentBinding>> begin_delete(
    agent::store::Repository& repository, agent::Scope scope);
// Removes the binding's records of this life (generation) together.
boost::asio::awaitable<Status> finish_delete(agent::store::Repository& repository,
                                             agent::AgentBinding binding);

inline constexpr int kMarkAttempts = 32;

class LocalControl final : public activator::Control {
 public:
  explicit LocalControl(std::shared_ptr<InProcessActivator> activator)
      : activator_(std::move(activator)) {}

  // The in-process control of the embedded activator: the agent state on the
  // configured Redis (3-second commands, 64 at once) after its schema check,
  // the credential key of QOR_CREDENTIAL_KEY_FILE, and an activator over the
  // state and `environment`. Store failures as agent errors.
  static boost::asio::awaitable<Result<std::shared_ptr<LocalControl>>> connect(
      agent::config::EmbeddedActivatorConfig embedded,
      std::shared_ptr<agent::activator::Environment> environment);

  boost::asio::awaitable<Result<agent::AgentBinding>> prepare_binding(
      RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
      const activator::Parameters& parameters) override;
  boost::asio::awaitable<Status> publish(RequestContext& context, const std::string& tenant,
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
  boost::asio::awaitable<Status> delete_binding(RequestContext& context,
                                                const agent::Scope& scope) override;
  boost::asio::awaitable<Result<activator::Target>> activate(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation) override;
  boost::asio::awaitable<Result<activator::Target>> activate_with_cache(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation, bool bypass_cache) override;

 private:
  std::shared_ptr<InProcessActivator> activator_;
};

}  // namespace qor::agent_api::local
