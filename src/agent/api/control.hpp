#pragma once
// The one interface through which the ingress manages and activates agent
// bindings. Two implementations: `LocalControl` runs every operation in
// process over the state store and the activator; `ActivatorClient` sends each
// one to an independent activator instance. Callers hold a shared handle and
// never learn which one is behind it.
//
// Every operation takes the caller's context first and its other arguments by
// reference; the caller keeps them alive until the operation completes. A
// writing operation marks the context's progress before anything could have
// been written; the reading ones (template_version, binding, list_bindings)
// never do. No implementation keeps per-call state: all operations may run
// concurrently on one shared object.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/api/request.hpp"
#include "agent/core/activator.hpp"
#include "agent/core/binding.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/launch.hpp"
#include "agent/core/template_version.hpp"

namespace qor::agent_api::activator {

using Parameters = std::map<std::string, std::string>;
using agent::activator::BindingList;
using agent::activator::BindingPage;
using agent::activator::Target;

class Control {
 public:
  virtual ~Control() = default;

  // Creates the binding, or confirms an equal existing one. Writes.
  virtual boost::asio::awaitable<Result<agent::AgentBinding>> prepare_binding(
      RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
      const Parameters& parameters) = 0;
  // Publishes an immutable template version. Writes.
  virtual boost::asio::awaitable<Result<void>> publish(
      RequestContext& context, const std::string& tenant,
      const agent::TemplateVersion& template_version) = 0;
  // Reads a published template version.
  virtual boost::asio::awaitable<Result<agent::TemplateVersion>> template_version(
      RequestContext& context, const std::string& tenant, const std::string& name,
      const std::string& version) = 0;
  // Reads one binding.
  virtual boost::asio::awaitable<Result<agent::AgentBinding>> binding(
      RequestContext& context, const agent::Scope& scope) = 0;
  // One page of the bindings of a template version.
  virtual boost::asio::awaitable<Result<BindingPage>> list_bindings(RequestContext& context,
                                                                    const BindingList& list) = 0;
  // Deletes a binding with its environment. Writes.
  virtual boost::asio::awaitable<Result<void>> delete_binding(RequestContext& context,
                                                              const agent::Scope& scope) = 0;
  // Activates the binding: exactly activate_with_cache without bypassing the cache. Writes.
  virtual boost::asio::awaitable<Result<Target>> activate(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation) = 0;
  // Activates the binding; `bypass_cache` asks the activator not to answer
  // from its activation cache. Writes.
  virtual boost::asio::awaitable<Result<Target>> activate_with_cache(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation, bool bypass_cache) = 0;

  // Ends the control's own tasks and waits at most `bound` until they have
  // ended; whether they have. The owner's drain awaits it once no request
  // is left. A control without tasks of its own has nothing to wait for.
  virtual boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound);
};

using ControlHandle = std::shared_ptr<Control>;

}  // namespace qor::agent_api::activator
