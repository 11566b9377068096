#pragma once
// Turns an agent binding into a running environment: reads the template
// version and the binding (creating a missing binding), builds the execution
// spec, finds or creates the binding's environment, checks its identity and
// state, and remembers the result so that repeated activations of a running
// binding cost one lock and one copy.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/activator/environment.hpp"
#include "agent/core/activator.hpp"
#include "agent/core/binding.hpp"
#include "agent/core/error.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/template_version.hpp"
#include "agent/store/state.hpp"
#include "async/mutex.hpp"
#include "base/clock.hpp"

namespace qor::agent::activator {

template <class T>
using AgentResult = std::expected<T, Error>;

class Activator {
 public:
  static constexpr std::size_t kCapacity = 200000;
  static constexpr std::uint64_t kTtlSeconds = 18000;

  Activator(store::AgentState state, std::shared_ptr<Environment> environment,
            base::MonotonicClock clock = base::steady_monotonic_clock(),
            std::size_t capacity = kCapacity);
  Activator(const Activator&) = delete;
  Activator& operator=(const Activator&) = delete;

  boost::asio::awaitable<AgentResult<TemplateVersion>> template_version(std::string tenant,
                                                                        std::string name,
                                                                        std::string version) const;
  boost::asio::awaitable<AgentResult<AgentBinding>> binding(Scope scope) const;
  // Drops the scope's cached result; an activation under way will not store its own.
  boost::asio::awaitable<void> invalidate(Scope scope);
  // The observation names the binding's environment and tenant, byte for byte.
  [[nodiscard]] static AgentResult<void> validate_observation(
      const AgentBinding& binding, const EnvironmentObservation& observation);

  // The running environment of the scope's binding, from the cache when a
  // fresh result of the expected generation is there. `deadline_ms` is the
  // caller's absolute deadline in Unix milliseconds.
  boost::asio::awaitable<AgentResult<Target>> activate_with_cache(
      Scope scope, std::optional<std::string> expected_generation, bool bypasscache,
      std::optional<std::uint64_t> deadline_ms);

  // Binding operations: each checks what the environment side must accept
  // before the agent state stores anything.
  boost::asio::awaitable<AgentResult<void>> publish(std::string tenant, TemplateVersion version);
  boost::asio::awaitable<AgentResult<AgentBinding>> prepare_binding(Scope scope,
                                                                    mounts::Parameters parameters,
                                                                    launch::LaunchConfig launch);
  boost::asio::awaitable<AgentResult<BindingPage>> list_bindings(BindingList query);
  boost::asio::awaitable<AgentResult<void>> delete_binding(Scope scope);

  const store::AgentState& state() const { return state_; }
  const std::shared_ptr<Environment>& environment() const { return environment_; }

 private:
  using Token = std::shared_ptr<const int>;
  struct Entry {
    std::optional<Target> target;
    base::MonotonicInstant touched_at;
    Token token;
  };
  using Order = std::list<std::pair<Scope, Entry>>;  // least recent first
  struct SeededHash {
    std::size_t seed = 0;
    std::size_t operator()(const Scope& scope) const;
  };

  boost::asio::awaitable<AgentResult<Target>> activate(const Scope& scope,
                                                       const std::optional<std::string>& expected,
                                                       std::optional<std::uint64_t> deadline_ms);
  // Deletes an environment this activation created for a binding it then
  // found gone or replaced; the caller's error is what is returned.
  boost::asio::awaitable<void> discard_created(const std::string& tenant, const std::string& id);

  store::AgentState state_;
  std::shared_ptr<Environment> environment_;
  base::MonotonicClock clock_;
  std::size_t capacity_;

  mutable async::AsyncMutex cache_mutex_;
  Order order_;
  std::unordered_map<Scope, Order::iterator, SeededHash> index_;

  friend class ActivatorPeer;  // tests/agent/activator/activator_peer.hpp
};

}  // namespace qor::agent::activator
