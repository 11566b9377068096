#pragma once
// Where an access target becomes an activated binding and a service port.
// Wraps the one shared control handle and adds: the binding scope of a
// caller's tenant and target, verified template lookups behind a bounded
// cache, the choice of the one declared service a request addresses, and a
// check of every activation and preparation answer against what was asked.
//
// Activations of one scope that take whatever binding is stored (no expected
// generation, the cache allowed) go one at a time: the first to come starts
// the activation and the others wait for it, each within its own deadline,
// and take its target. A binding's first use (the binding created, its
// environment started) is thus done once, and nobody finds its environment
// half made ("not ready") because another request got there first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "agent/api/control.hpp"
#include "agent/api/target.hpp"
#include "agent/core/cache.hpp"

namespace qor::agent_api::managed {

inline constexpr std::size_t kTemplateCacheCapacity = 1024;

// An activation with the port selected for the request.
struct Resolved {
  activator::Target target;
  std::uint16_t port = 0;
};

class ManagedService {
 public:
  // The activations in flight are kept on a strand over `executor`.
  ManagedService(activator::ControlHandle control, boost::asio::any_io_executor executor);
  ~ManagedService();

  // The scope of `tenant`'s binding for an access target: a new random binding
  // id for a template target, the target's id for a binding target; an
  // instance target is Invalid "managed access requires a template or binding
  // target".
  [[nodiscard]] static Result<agent::Scope> binding_scope(const std::string& tenant,
                                                          const target::Target& target);
  // The port of the one declared service for `protocol` (and `port` when
  // given): Invalid "service must identify exactly one declared
  // protocol/port" otherwise.
  [[nodiscard]] static Result<std::uint16_t> select_service(const agent::TemplateVersion& tv,
                                                            agent::Protocol protocol,
                                                            std::optional<std::uint16_t> port);

  // A verified template version through the cache, bounded by the context's
  // deadline; a failed or mismatched fetch is not cached.
  boost::asio::awaitable<Result<agent::TemplateVersion>> template_version(
      RequestContext& context, const std::string& tenant, const std::string& name,
      const std::string& version);
  boost::asio::awaitable<Result<agent::AgentBinding>> binding(RequestContext& context,
                                                              const agent::Scope& scope);
  boost::asio::awaitable<Result<agent::AgentBinding>> prepare_binding(
      RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
      const activator::Parameters& parameters);
  boost::asio::awaitable<Result<Resolved>> resolve(RequestContext& context,
                                                   const agent::Scope& scope,
                                                   agent::Protocol protocol,
                                                   std::optional<std::uint16_t> port);
  boost::asio::awaitable<Result<Resolved>> resolve_with_cache(RequestContext& context,
                                                              const agent::Scope& scope,
                                                              agent::Protocol protocol,
                                                              std::optional<std::uint16_t> port,
                                                              bool bypass_cache);
  boost::asio::awaitable<Result<Resolved>> retry_resolve(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation, agent::Protocol protocol,
      std::uint16_t port);
  boost::asio::awaitable<Result<Resolved>> resolve_generation(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& expected_generation, agent::Protocol protocol,
      std::optional<std::uint16_t> port, bool bypass_cache);
  boost::asio::awaitable<Result<void>> publish(RequestContext& context, const std::string& tenant,
                                               const agent::TemplateVersion& template_version);
  boost::asio::awaitable<Result<activator::BindingPage>> list_bindings(
      RequestContext& context, const activator::BindingList& list);
  boost::asio::awaitable<Result<void>> delete_binding(RequestContext& context,
                                                      const agent::Scope& scope);

  const activator::ControlHandle& control() const { return control_; }
  // The control's own tasks (a discovery refresh), stopped and joined within
  // `bound` once no request is left; whether they ended.
  boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound);

  struct Cell;
  struct Flights;
  using CacheKey = std::tuple<std::string, std::string, std::string>;

 private:
  boost::asio::awaitable<Result<agent::TemplateVersion>> lookup(RequestContext& context,
                                                                std::string tenant,
                                                                std::string name,
                                                                std::string version);
  boost::asio::awaitable<Result<agent::TemplateVersion>> fetch(std::shared_ptr<Cell> cell,
                                                               RequestContext& context,
                                                               std::string tenant, std::string name,
                                                               std::string version);

  // The activation of `scope` through the control, or, when one for the same
  // scope is under way, its outcome once it is done (a failed one is not
  // taken: the caller then tries again itself).
  boost::asio::awaitable<Result<activator::Target>> activate_once(RequestContext& context,
                                                                  const agent::Scope& scope);

  activator::ControlHandle control_;
  // The activations in flight, by scope; owned by its strand.
  std::shared_ptr<Flights> flights_;
  std::mutex templates_mutex_;  // held for one lookup and one insert, never across a wait
  agent::cache::BoundedCache<CacheKey, std::shared_ptr<Cell>> templates_;
};

}  // namespace qor::agent_api::managed
