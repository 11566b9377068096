/*
 * Resolves a scope to a Target through the agent state and the environment side, and keeps
 * successful results in a least-recently-used cache. A miss puts an empty entry in the cache under
 * cache_mutex_, runs the slow steps of activate without the lock, then locks again and stores the
 * target only if the entry still carries its own token. Invalidation swaps that token, which is
 * how a deletion stops an older activation from filling the cache afterwards. Publishing and
 * preparing run the environment's checks before the state is asked to store anything. Store and
 * environment errors are converted to agent errors on the way out.
 */
#include "agent/activator/activator.hpp"

#include <chrono>
#include <functional>
#include <random>
#include <utility>

#include "agent/store/error.hpp"

namespace qor::agent::activator {

namespace {

Error invalid(std::string message) { return Error(ErrorKind::Invalid, std::move(message)); }
Error conflict(std::string message) { return Error(ErrorKind::Conflict, std::move(message)); }

constexpr std::string_view kLifecycleChanged = "selected AgentBinding lifecycle changed";
constexpr std::string_view kNotReady = "Environment is not ready; retry the same AgentBinding";

// Two draws are combined, the first shifted into the upper 32 bits, so the seed is not limited to
// the width of a single draw.
std::size_t random_seed() {
  std::random_device device;
  return (static_cast<std::size_t>(device()) << 32) ^ device();
}

// Rounds down, so 1.9 seconds counts as 1. The guard gives 0 when now is not later than then;
// without it a negative difference would turn into a huge unsigned age.
std::uint64_t whole_seconds_since(base::MonotonicInstant then, base::MonotonicInstant now) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// The judgement of an observation's state; nullopt is success.
std::optional<Error> judge(const EnvironmentObservation& observation) {
  switch (observation.state) {
    case EnvironmentState::Pending:
      return Error(ErrorKind::NotReady, std::string(kNotReady));
    // Running alone is not enough: without the ready flag the caller gets the same retryable
    // NotReady as for Pending.
    case EnvironmentState::Running:
      if (!observation.ready) return Error(ErrorKind::NotReady, std::string(kNotReady));
      return std::nullopt;
    // These three states pass without a look at ready, which environment_request::observation sets
    // only for Running.
    case EnvironmentState::Pausing:
    case EnvironmentState::Paused:
    case EnvironmentState::Starting:
      return std::nullopt;
    case EnvironmentState::Failed:
      return conflict("Environment failed; inspect Platform state");
    case EnvironmentState::Deleted:
      return conflict("Environment was deleted; create a new AgentBinding lifecycle");
  }
  // Reached only by a value outside the enumerators, which is reported as a conflict instead of
  // passing as success.
  return conflict("Environment failed; inspect Platform state");
}

}  // namespace

// Each step folds the running hash into itself, so the same strings in other fields give a
// different sequence of mixes. Equal scopes must hash equally, so a field may be mixed in here
// only if it also takes part in the equality of Scope.
std::size_t Activator::SeededHash::operator()(const Scope& scope) const {
  std::size_t h = seed;
  auto mix = [&h](const std::string& part) {
    h ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  mix(scope.tenant);
  mix(scope.template_name);
  mix(scope.version);
  mix(scope.binding_id);
  return h;
}

// The index starts with 16 buckets and a seed drawn for this instance, so two activators spread
// the same scopes differently.
Activator::Activator(store::AgentState state, std::shared_ptr<Environment> environment,
                     base::MonotonicClock clock, std::size_t capacity)
    : state_(std::move(state)),
      environment_(std::move(environment)),
      clock_(std::move(clock)),
      capacity_(capacity),
      index_(16, SeededHash{random_seed()}) {}

// Keeps two failures apart: a store error is converted, while a successful read that holds no
// value becomes not_found. The double dereference goes through the expected and then the optional.
boost::asio::awaitable<AgentResult<TemplateVersion>> Activator::template_version(
    std::string tenant, std::string name, std::string version) const {
  auto got =
      co_await state_.template_version(std::move(tenant), std::move(name), std::move(version));
  if (!got) co_return std::unexpected(store::to_agent_error(got.error()));
  if (!got->has_value()) co_return std::unexpected(Error::not_found());
  co_return std::move(**got);
}

boost::asio::awaitable<AgentResult<AgentBinding>> Activator::binding(Scope scope) const {
  auto got = co_await state_.binding(std::move(scope));
  if (!got) co_return std::unexpected(store::to_agent_error(got.error()));
  if (!got->has_value()) co_return std::unexpected(Error::not_found());
  co_return std::move(**got);
}

// Keeps the entry and its place in the order but empties it. The fresh token no longer matches the
// one held by an activation under way, so that activation still returns its result but does not
// cache it.
boost::asio::awaitable<void> Activator::invalidate(Scope scope) {
  auto guard = co_await cache_mutex_.lock();
  auto it = index_.find(scope);
  if (it == index_.end()) co_return;
  it->second->second.target.reset();
  it->second->second.token = std::make_shared<const int>(0);
}

AgentResult<void> Activator::validate_observation(const AgentBinding& binding,
                                                  const EnvironmentObservation& observation) {
  // Both fields must match, because an answer for another tenant or id would otherwise be judged
  // as the state of this binding's environment.
  if (observation.id != binding.environment_id || observation.tenant != binding.scope.tenant) {
    return std::unexpected(Error(ErrorKind::Unavailable, "Environment response identity mismatch"));
  }
  return {};
}

// Setting bypasscache skips only the lookup; the run still replaces the scope's entry and stores
// its result. With a capacity of 0 no entry is ever inserted, so every call goes through activate.
boost::asio::awaitable<AgentResult<Target>> Activator::activate_with_cache(
    Scope scope, std::optional<std::string> expected_generation, bool bypasscache,
    std::optional<std::uint64_t> deadline_ms) {
  if (auto ok = scope.validate(); !ok) co_return std::unexpected(invalid(std::move(ok.error())));

  // The token is compared by address, so its int value has no meaning. Each call allocates its own
  // and holds it to the end, so the address cannot be reused meanwhile.
  Token token = std::make_shared<const int>(0);
  {
    auto guard = co_await cache_mutex_.lock();
    const auto now = clock_();
    if (!bypasscache) {
      auto it = index_.find(scope);
      if (it != index_.end()) {
        // Splicing moves the node to the recent end without invalidating the iterator kept in
        // index_.
        order_.splice(order_.end(), order_, it->second);
        auto& entry = it->second->second;
        // A cached result of another generation is not an answer for this
        // caller: the stored binding decides, so it is a miss.
        if (whole_seconds_since(entry.touched_at, now) < kTtlSeconds && entry.target &&
            (!expected_generation || *expected_generation == entry.target->binding.generation)) {
          // A hit restarts the lifetime: an entry last touched 17999 seconds ago is served and
          // counts as new, while at 18000 seconds it is a miss.
          entry.touched_at = now;
          // The copy is made while the guard is held, since another task may reset or evict the
          // entry once the lock is free.
          Target hit = *entry.target;
          co_return hit;
        }
      }
    }
    // The replacement entry carries this call's token and no target. An earlier activation of the
    // same scope then fails its token check, so the one that started last is the one that gets
    // cached.
    if (capacity_ != 0) {
      auto it = index_.find(scope);
      if (it != index_.end()) {
        order_.erase(it->second);
        index_.erase(it);
      }
      Entry entry;
      entry.touched_at = now;
      entry.token = token;
      order_.emplace_back(scope, std::move(entry));
      index_.emplace(scope, std::prev(order_.end()));
      while (order_.size() > capacity_) {
        // The index goes first because its key is read from the list node that pop_front destroys.
        // The new entry sits at the back, so with a capacity of at least 1 it survives the
        // trimming.
        index_.erase(order_.front().first);
        order_.pop_front();
      }
    }
  }

  // No lock is held here, so slow store and environment calls do not block other scopes. Two
  // misses on one scope may therefore run side by side.
  auto result = co_await activate(scope, expected_generation, deadline_ms);
  // A failure is not cached; the entry stays without a target and the next call treats it as a
  // miss.
  if (!result) co_return result;

  {
    auto guard = co_await cache_mutex_.lock();
    auto it = index_.find(scope);
    // The entry may have been evicted, replaced or invalidated during the activation. In those
    // cases the result goes to the caller only.
    if (it != index_.end() && it->second->second.token == token) {
      it->second->second.target = *result;
      it->second->second.touched_at = clock_();
    }
  }
  co_return result;
}

boost::asio::awaitable<void> Activator::discard_created(const std::string& tenant,
                                                        const std::string& id) {
  // Best effort: the binding that would have owned it is gone, so nothing
  // else will ever delete it; a failure here leaves the caller's error as is.
  auto removed = co_await environment_->remove(tenant, id);
  (void)removed;
}

// Runs from stored records to a judged environment, and its steps depend on their order: the spec
// is validated before the environment is looked up or created, and the binding is read again
// before the observation is judged.
boost::asio::awaitable<AgentResult<Target>> Activator::activate(
    const Scope& scope, const std::optional<std::string>& expected,
    std::optional<std::uint64_t> deadline_ms) {
  auto tv = co_await template_version(scope.tenant, scope.template_name, scope.version);
  if (!tv) co_return std::unexpected(std::move(tv.error()));

  auto stored = co_await state_.binding(scope);
  if (!stored) co_return std::unexpected(store::to_agent_error(stored.error()));
  AgentBinding binding;
  if (stored->has_value()) {
    binding = std::move(**stored);
  } else {
    // A caller that names a generation wants that one binding, so a missing binding is a conflict;
    // creating one would start another lifecycle.
    if (expected) co_return std::unexpected(conflict("selected AgentBinding no longer exists"));
    auto made = co_await state_.create_binding(scope);
    if (!made) co_return std::unexpected(store::to_agent_error(made.error()));
    binding = std::move(*made);
  }
  if (expected && *expected != binding.generation) {
    co_return std::unexpected(conflict(std::string(kLifecycleChanged)));
  }
  if (binding.phase == BindingPhase::Deleting)
    co_return std::unexpected(conflict("binding is deleting"));

  ExecutionSpec spec = ExecutionSpec::from_template(*tv);
  auto rendered = tv->render_mounts(binding.parameters);
  if (!rendered) co_return std::unexpected(invalid(std::move(rendered.error())));
  spec.mounts = std::move(*rendered);

  auto launch = co_await state_.launch_config(binding);
  if (!launch) co_return std::unexpected(store::to_agent_error(launch.error()));
  if (launch->has_value()) {
    // Launch variables are laid over the template's, so on a shared name the launch value wins.
    for (const auto& [name, value] : (*launch)->env) spec.env[name] = value;
  }

  if (auto ok = environment_->validate_execution(spec); !ok) {
    co_return std::unexpected(ok.error().to_agent_error());
  }

  // The lookup comes first, so a retry after NotReady finds the environment made by the earlier
  // attempt and judges its current state.
  auto found = co_await environment_->get(scope.tenant, binding.environment_id);
  if (!found) co_return std::unexpected(found.error().to_agent_error());
  bool created_here = false;
  EnvironmentObservation observation;
  if (found->has_value()) {
    observation = std::move(**found);
  } else {
    CreateEnvironment request;
    request.spec = std::move(spec);
    request.deadline_ms = deadline_ms;
    request.id = binding.environment_id;
    request.tenant = scope.tenant;
    auto made = co_await environment_->create(request);
    if (!made) co_return std::unexpected(made.error().to_agent_error());
    observation = std::move(*made);
    created_here = true;
  }

  if (auto ok = validate_observation(binding, observation); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }

  // The awaits above leave time for the binding to change, so it is read once more and compared as
  // a whole record, not by generation alone. An environment that existed before this call is left
  // in place.
  auto again = co_await state_.binding(scope);
  if (!again) co_return std::unexpected(store::to_agent_error(again.error()));
  if (!again->has_value() || **again != binding) {
    // The binding was deleted or replaced while its environment was being
    // created: nothing would ever delete that environment, so do it now.
    if (created_here) co_await discard_created(scope.tenant, binding.environment_id);
    if (!again->has_value()) co_return std::unexpected(Error::not_found());
    co_return std::unexpected(conflict("binding changed during activation"));
  }

  // Judged only after the second read, so a changed binding is reported as such even if its
  // environment has also failed.
  if (auto failure = judge(observation)) co_return std::unexpected(std::move(*failure));

  Target target;
  target.binding = std::move(binding);
  target.service = tv->service;
  co_return target;
}

boost::asio::awaitable<AgentResult<void>> Activator::publish(std::string tenant,
                                                             TemplateVersion version) {
  // The spec is copied out before version is moved into the store call below.
  ExecutionSpec spec = ExecutionSpec::from_template(version);
  // Template mounts may still hold placeholders; each binding's rendering is
  // checked when the binding is prepared or activated.
  spec.mounts.clear();
  if (auto ok = environment_->validate_execution(spec); !ok) {
    co_return std::unexpected(ok.error().to_agent_error());
  }
  auto stored = co_await state_.publish(std::move(tenant), std::move(version));
  if (!stored) co_return std::unexpected(store::to_agent_error(stored.error()));
  AgentResult<void> done;
  co_return done;
}

// Builds the same merge of template, rendered mounts and launch variables that activate will
// build, but only to check it. The spec is then dropped; the state receives the parameters and the
// launch configuration.
boost::asio::awaitable<AgentResult<AgentBinding>> Activator::prepare_binding(
    Scope scope, mounts::Parameters parameters, launch::LaunchConfig launch) {
  if (auto ok = launch.validate(); !ok) co_return std::unexpected(invalid(std::move(ok.error())));
  auto tv = co_await template_version(scope.tenant, scope.template_name, scope.version);
  if (!tv) co_return std::unexpected(std::move(tv.error()));
  ExecutionSpec spec = ExecutionSpec::from_template(*tv);
  auto rendered = tv->render_mounts(parameters);
  if (!rendered) co_return std::unexpected(invalid(std::move(rendered.error())));
  spec.mounts = std::move(*rendered);
  for (const auto& [name, value] : launch.env) spec.env[name] = value;
  if (auto ok = environment_->validate_execution(spec); !ok) {
    co_return std::unexpected(ok.error().to_agent_error());
  }
  auto made = co_await state_.create_binding_with_parameters(
      std::move(scope), std::move(parameters), std::move(launch));
  if (!made) co_return std::unexpected(store::to_agent_error(made.error()));
  co_return std::move(*made);
}

boost::asio::awaitable<AgentResult<BindingPage>> Activator::list_bindings(BindingList query) {
  if (auto ok = query.validate(); !ok) co_return std::unexpected(invalid(std::move(ok.error())));
  // Looked up only for its error: an unknown template version is reported as not found instead of
  // reaching the listing.
  auto tv = co_await template_version(query.tenant, query.template_name, query.version);
  if (!tv) co_return std::unexpected(std::move(tv.error()));
  auto page = co_await state_.list_bindings(std::move(query));
  if (!page) co_return std::unexpected(store::to_agent_error(page.error()));
  co_return std::move(*page);
}

// Marks the deletion in the state, removes the environment, and finishes the record last. If the
// removal fails, finish_delete is not reached and the call can be repeated.
boost::asio::awaitable<AgentResult<void>> Activator::delete_binding(Scope scope) {
  if (auto ok = scope.validate(); !ok) co_return std::unexpected(invalid(std::move(ok.error())));
  co_await invalidate(scope);
  auto existing = co_await binding(scope);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  auto deleting = co_await state_.begin_delete(scope);
  if (!deleting) co_return std::unexpected(store::to_agent_error(deleting.error()));
  // Needed a second time: an activation that began after the first invalidation may have read the
  // binding before begin_delete, and would otherwise cache it.
  co_await invalidate(scope);

  auto removed = co_await environment_->remove(scope.tenant, deleting->environment_id);
  if (!removed) {
    // A missing environment counts as removed, which lets a repeated deletion go on to finish the
    // record.
    if (removed.error().kind() != EnvironmentError::Kind::NotFound) {
      co_return std::unexpected(removed.error().to_agent_error());
    }
  } else {
    if (auto ok = validate_observation(*deleting, *removed); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    // Any state but Deleted leaves the outcome open, so the binding record is kept for a retry.
    if (removed->state != EnvironmentState::Deleted) {
      co_return std::unexpected(
          Error(ErrorKind::OutcomeUnknown,
                "Platform has not confirmed deletion; retry this AgentBinding deletion"));
    }
  }
  auto finished = co_await state_.finish_delete(std::move(*deleting));
  if (!finished) co_return std::unexpected(store::to_agent_error(finished.error()));
  AgentResult<void> done;
  co_return done;
}

}  // namespace qor::agent::activator
