/*
 * Turns a tenant's access target into an activated binding with a chosen port, and checks the
 * control's answers on the way. A resolve validates the scope, gets the template version, selects
 * the service, activates, and then compares the activation with the scope and template. Template
 * versions sit in cells inside a bounded cache: a mutex guards the cache, and each cell has its
 * own strand and gate for fetching. Activations that accept any generation share a flight per
 * scope, kept on one strand, where a leader calls the control and the others wait. The remaining
 * operations pass to the control with few or no checks.
 */
#include "agent/api/managed.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

#include "agent/core/identity.hpp"
#include "async/event.hpp"
#include "async/on_strand.hpp"
#include "transport/request.hpp"

namespace qor::agent_api::managed {

namespace asio = boost::asio;
using agent::Error;
using agent::ErrorKind;

// One template version, fetched at most once at a time and kept once filled.
// The gate admits one fetcher; the others wait for it and then read the cell.
// The gate is a channel of capacity one (holding it = one message in it), and
// every use of it runs on the cell's strand, since a channel is not safe
// across threads.
struct ManagedService::Cell {
  using Gate = asio::experimental::channel<void(boost::system::error_code)>;

  explicit Cell(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), gate(strand, 1) {}

  // Declared before `gate`, which is constructed from it: members are built in declaration order.
  asio::strand<asio::any_io_executor> strand;
  // The strand alone is not enough, because lookup reads the value without entering it while a
  // fetcher may be filling it.
  std::mutex mutex;  // guards `value`
  std::optional<agent::TemplateVersion> value;
  Gate gate;

  // Returns a copy, so no caller holds a reference into the cell once the lock is released.
  std::optional<agent::TemplateVersion> get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void fill(const agent::TemplateVersion& tv) {
    std::lock_guard lock(mutex);
    value = tv;
  }
};

// The activations under way, one per scope. The map is read and changed on
// `strand` only. A flight's `outcome` is written there too, before its
// `done` event is set; its waiters read it once the event has woken them.
struct ManagedService::Flights {
  struct Flight {
    std::shared_ptr<async::Event> done = std::make_shared<async::Event>();
    // Empty until the flight ends, and still empty afterwards if the leader left without
    // finishing. Waiters treat that like an error and try again.
    std::optional<Result<activator::Target>> outcome;
  };
  // The caller that gets `leader` set must run the activation and end the flight, since the others
  // sleep until it does.
  struct Entered {
    std::shared_ptr<Flight> flight;
    bool leader = false;
  };

  explicit Flights(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand;
  // Holds only flights that have not ended. Waiters keep their own pointer to the flight, so they
  // can still read the outcome after its entry is erased.
  std::unordered_map<std::string, std::shared_ptr<Flight>> by_scope;
};

namespace {

using Flights = ManagedService::Flights;

// The zero byte keeps the parts apart: tenant "ab" with template "c" and tenant "a" with template
// "bc" would otherwise both begin "abc" and could share a flight.
std::string flight_key(const agent::Scope& scope) {
  std::string key = scope.tenant;
  for (const std::string* part : {&scope.template_name, &scope.version, &scope.binding_id}) {
    key.push_back('\0');
    key += *part;
  }
  return key;
}

// Runs on the flights' strand: the flight under way for `key`, or a new one
// that the caller leads.
asio::awaitable<Flights::Entered> enter(std::shared_ptr<Flights> flights, std::string key) {
  // Indexing creates an empty slot for an unknown key, and that emptiness is what makes the caller
  // the leader. Nothing suspends between here and the assignment, so two callers on the strand
  // cannot both lead.
  auto& slot = flights->by_scope[key];
  Flights::Entered entered;
  entered.leader = slot == nullptr;
  if (entered.leader) slot = std::make_shared<Flights::Flight>();
  entered.flight = slot;
  co_return entered;
}

// The leader's hold on its flight: however the leader leaves, the flight
// ends (with the leader's outcome when it finished) and its waiters wake.
class Lead {
 public:
  Lead(std::shared_ptr<Flights> flights, std::string key, std::shared_ptr<Flights::Flight> flight)
      : flights_(std::move(flights)), key_(std::move(key)), flight_(std::move(flight)) {}
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;
  // Does nothing after finish, which has already moved the flight out. Otherwise, as when an
  // exception or cancellation unwinds the leader, it ends the flight with no outcome.
  ~Lead() { end(std::nullopt); }

  void finish(const Result<activator::Target>& outcome) { end(outcome); }

 private:
  void end(std::optional<Result<activator::Target>> outcome) {
    if (!flight_) return;
    auto flights = std::move(flights_);
    // A destructor cannot await the strand, so the work is dispatched to it. The handler owns all
    // it needs, including the flights, and therefore stays valid after the Lead and even the
    // service are gone.
    asio::dispatch(flights->strand, [flights, key = std::move(key_), flight = std::move(flight_),
                                     outcome = std::move(outcome)]() mutable {
      flight->outcome = std::move(outcome);
      auto it = flights->by_scope.find(key);
      // Erased in the same strand handler that wakes the waiters, so one that goes round again
      // cannot join this ended flight. The pointer comparison leaves a newer flight under the same
      // key in place.
      if (it != flights->by_scope.end() && it->second == flight) flights->by_scope.erase(it);
      flight->done->set();
    });
  }

  std::shared_ptr<Flights> flights_;
  std::string key_;
  std::shared_ptr<Flights::Flight> flight_;
};

// Releases the cell's gate when the fetcher leaves, however it leaves.
struct GateHold {
  // Does not own the cell. In fetch the coroutine's own shared pointer outlives this hold.
  ManagedService::Cell* cell = nullptr;
  ~GateHold() {
    // Taking the one message out frees the slot, which lets the next waiting sender through.
    if (cell) cell->gate.try_receive([](boost::system::error_code) {});
  }
};

Error invalid(std::string message) { return Error(ErrorKind::Invalid, std::move(message)); }

bool valid_template_scope(const std::string& tenant, const std::string& name,
                          const std::string& version) {
  return agent::identifier(tenant, "template scope").has_value() &&
         agent::identifier(name, "template scope").has_value() &&
         agent::identifier(version, "template scope").has_value();
}

}  // namespace

ManagedService::ManagedService(activator::ControlHandle control, asio::any_io_executor executor)
    : control_(std::move(control)),
      flights_(std::make_shared<Flights>(executor)),
      templates_(kTemplateCacheCapacity) {}

ManagedService::~ManagedService() = default;

Result<agent::Scope> ManagedService::binding_scope(const std::string& tenant,
                                                   const target::Target& access) {
  agent::Scope scope;
  scope.tenant = tenant;
  if (const auto* t = std::get_if<target::TemplateTarget>(&access)) {
    scope.template_name = t->template_name;
    scope.version = t->version;
    // Each call makes a new id, so two requests for the same template get different scopes and do
    // not share a flight.
    scope.binding_id = transport::new_uuid_v4();
  } else if (const auto* b = std::get_if<target::BindingTarget>(&access)) {
    scope.template_name = b->template_name;
    scope.version = b->version;
    scope.binding_id = b->binding_id;
  } else {
    return std::unexpected(invalid("managed access requires a template or binding target"));
  }
  if (auto ok = scope.validate(); !ok) return std::unexpected(invalid(std::move(ok.error())));
  return scope;
}

Result<std::uint16_t> ManagedService::select_service(const agent::TemplateVersion& tv,
                                                     agent::Protocol protocol,
                                                     std::optional<std::uint16_t> port) {
  std::optional<std::uint16_t> found;
  std::size_t count = 0;
  // Counts all matches instead of stopping at the first, so ambiguity is caught. With one protocol
  // declared on 8080 and 9090, no port gives a count of 2 and Invalid, while port 9090 gives a
  // count of 1 and is returned.
  for (const auto& service : tv.service) {
    if (service.protocol != protocol || (port && service.port != *port)) continue;
    found = service.port;
    ++count;
  }
  if (count != 1) {
    return std::unexpected(invalid("service must identify exactly one declared protocol/port"));
  }
  return *found;
}

asio::awaitable<Result<agent::TemplateVersion>> ManagedService::template_version(
    RequestContext& context, const std::string& tenant, const std::string& name,
    const std::string& version) {
  // Checked before the lookup, so a malformed name never takes up a place in the cache.
  if (!valid_template_scope(tenant, name, version)) {
    Result<agent::TemplateVersion> bad = std::unexpected(invalid(
        "template scope must be nonempty, at most 512 bytes and contain no control characters"));
    co_return bad;
  }
  auto bounded = lookup(context, tenant, name, version);
  // The bound covers the whole lookup, both the wait at the cell's gate and the control's answer.
  auto out = co_await context.run(std::move(bounded));
  co_return out;
}

asio::awaitable<Result<agent::TemplateVersion>> ManagedService::lookup(RequestContext& context,
                                                                       std::string tenant,
                                                                       std::string name,
                                                                       std::string version) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard lock(templates_mutex_);
    CacheKey key(tenant, name, version);
    if (const auto* found = templates_.get(key)) {
      cell = *found;
    } else {
      // The cell goes into the cache empty, before any fetch, so later requests for the same key
      // find it and queue at its gate. If the cache drops the entry meanwhile, holders of the cell
      // still finish with it and a later request starts a new one.
      cell = std::make_shared<Cell>(executor);
      templates_.insert(std::move(key), cell);
    }
  }
  // The quick path: a filled cell is answered without a hop to its strand.
  if (auto cached = cell->get()) {
    Result<agent::TemplateVersion> hit = std::move(*cached);
    co_return hit;
  }
  auto strand = cell->strand;
  auto gated = fetch(cell, context, std::move(tenant), std::move(name), std::move(version));
  auto out = co_await async::on_strand(strand, std::move(gated));
  co_return out;
}

asio::awaitable<Result<agent::TemplateVersion>> ManagedService::fetch(std::shared_ptr<Cell> cell,
                                                                      RequestContext& context,
                                                                      std::string tenant,
                                                                      std::string name,
                                                                      std::string version) {
  const boost::system::error_code none;
  // Completes at once when the gate is free and otherwise waits for the holder to leave. A
  // cancelled send throws before the hold below exists, so a gate that was never taken is not
  // released.
  co_await cell->gate.async_send(none, asio::use_awaitable);
  GateHold hold{cell.get()};
  // Looks again, since the previous holder may have filled the cell during the wait. Of three
  // requests for a new key, the first fetches and the other two normally return here.
  if (auto cached = cell->get()) {
    Result<agent::TemplateVersion> filled = std::move(*cached);
    co_return filled;
  }
  auto fetched = co_await control_->template_version(context, tenant, name, version);
  // The cell stays empty on this and the two failures below, so the next request through the gate
  // makes its own attempt.
  if (!fetched) co_return fetched;
  if (fetched->name != name || fetched->version != version) {
    Result<agent::TemplateVersion> mismatch =
        std::unexpected(Error(ErrorKind::Unavailable, "template identity mismatch"));
    co_return mismatch;
  }
  if (auto ok = fetched->validate(); !ok) {
    Result<agent::TemplateVersion> bad = std::unexpected(invalid(std::move(ok.error())));
    co_return bad;
  }
  cell->fill(*fetched);
  co_return fetched;
}

asio::awaitable<Result<Resolved>> ManagedService::resolve_generation(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation, agent::Protocol protocol,
    std::optional<std::uint16_t> port, bool bypass_cache) {
  if (auto ok = scope.validate(); !ok) {
    Result<Resolved> bad = std::unexpected(invalid(std::move(ok.error())));
    co_return bad;
  }
  auto tv = co_await template_version(context, scope.tenant, scope.template_name, scope.version);
  if (!tv) {
    Result<Resolved> failed = std::unexpected(std::move(tv.error()));
    co_return failed;
  }
  // Selected before activating, so a request for an undeclared protocol or port fails without
  // starting an environment.
  auto selected = select_service(*tv, protocol, port);
  if (!selected) {
    Result<Resolved> failed = std::unexpected(std::move(selected.error()));
    co_return failed;
  }
  // Without an expected generation and with the cache allowed, any
  // activation of the scope will do: an activation under way is joined.
  auto activation =
      !expected_generation && !bypass_cache
          ? activate_once(context, scope)
          : control_->activate_with_cache(context, scope, expected_generation, bypass_cache);
  // An awaitable does not start until it is awaited, so only the call chosen above runs, and it
  // runs from here.
  auto activated = co_await std::move(activation);
  if (!activated) {
    Result<Resolved> failed = std::unexpected(std::move(activated.error()));
    co_return failed;
  }
  const auto& binding = activated->binding;
  // The port was chosen from the template's services, so it holds for this target only if the
  // activation reports the same list. An empty generation or environment id, or a phase other than
  // Active, is refused too.
  const bool same =
      binding.scope == scope && !binding.generation.empty() && !binding.environment_id.empty() &&
      binding.phase == agent::BindingPhase::Active && activated->service == tv->service;
  if (!same) {
    Result<Resolved> mismatch = std::unexpected(
        Error(ErrorKind::Unavailable, "Activator target identity or service mismatch"));
    co_return mismatch;
  }
  Result<Resolved> out = Resolved{std::move(*activated), *selected};
  co_return out;
}

asio::awaitable<Result<activator::Target>> ManagedService::activate_once(
    RequestContext& context, const agent::Scope& scope) {
  const std::string key = flight_key(scope);
  // A copy of the pointer keeps the strand and the map alive for as long as this coroutine uses
  // them.
  auto flights = flights_;
  // Suppose A leads while B and C wait. If A succeeds, both take its target. If A fails, only A
  // returns that error; B and C enter again, the first to reach the strand leads, and the other
  // joins it.
  for (;;) {
    auto entering = enter(flights, key);
    auto entered = co_await async::on_strand(flights->strand, std::move(entering));
    if (entered.leader) {
      // Created before the activation is started, so every exit from this branch ends the flight
      // and no waiter is left asleep.
      Lead lead(flights, key, entered.flight);
      const std::optional<std::string> none;
      auto activating = control_->activate_with_cache(context, scope, none, false);
      auto activated = co_await std::move(activating);
      lead.finish(activated);
      co_return activated;
    }
    // Another request activates the scope: its target is ours too. A
    // failed or abandoned activation is not taken over; the next round
    // tries again, perhaps leading.
    auto waiting = async::wait_for(entered.flight->done);
    co_await std::move(waiting);
    // The wait's own result is not used, so the cancellation state is what tells a finished flight
    // from a wait that was cut short.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // The caller's deadline ended the wait; its bound answers for it.
      Result<activator::Target> abandoned = std::unexpected(context.timeout_error());
      co_return abandoned;
    }
    // The first test asks whether the leader finished, the second whether it succeeded. The target
    // is copied, not moved, because other waiters may be reading the same outcome.
    if (entered.flight->outcome && *entered.flight->outcome) {
      Result<activator::Target> taken = **entered.flight->outcome;
      co_return taken;
    }
  }
}

asio::awaitable<Result<Resolved>> ManagedService::resolve(RequestContext& context,
                                                          const agent::Scope& scope,
                                                          agent::Protocol protocol,
                                                          std::optional<std::uint16_t> port) {
  const std::optional<std::string> none;
  // With no generation and the cache allowed, this is the combination that can join an activation
  // under way.
  co_return co_await resolve_generation(context, scope, none, protocol, port, false);
}

asio::awaitable<Result<Resolved>> ManagedService::resolve_with_cache(
    RequestContext& context, const agent::Scope& scope, agent::Protocol protocol,
    std::optional<std::uint16_t> port, bool bypass_cache) {
  const std::optional<std::string> none;
  co_return co_await resolve_generation(context, scope, none, protocol, port, bypass_cache);
}

asio::awaitable<Result<Resolved>> ManagedService::retry_resolve(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation, agent::Protocol protocol,
    std::uint16_t port) {
  const std::optional<std::uint16_t> selected = port;
  // Bypassing the cache also bypasses the shared flights, so a retry makes its own call to the
  // control instead of taking a target that another request obtained.
  co_return co_await resolve_generation(context, scope, expected_generation, protocol, selected,
                                        true);
}

asio::awaitable<Result<agent::AgentBinding>> ManagedService::prepare_binding(
    RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
    const activator::Parameters& parameters) {
  if (auto ok = scope.validate(); !ok) {
    Result<agent::AgentBinding> bad = std::unexpected(invalid(std::move(ok.error())));
    co_return bad;
  }
  auto binding = co_await control_->prepare_binding(context, scope, launch, parameters);
  if (!binding) co_return binding;
  // A successful answer must still match the request: same scope, same parameters, and already
  // Active. A mismatch is reported as Unavailable, since the fault lies in the answer and not in
  // the caller's input.
  if (binding->scope != scope || binding->phase != agent::BindingPhase::Active ||
      binding->parameters != parameters) {
    Result<agent::AgentBinding> mismatch =
        std::unexpected(Error(ErrorKind::Unavailable, "prepared binding identity mismatch"));
    co_return mismatch;
  }
  co_return binding;
}

asio::awaitable<Result<agent::AgentBinding>> ManagedService::binding(RequestContext& context,
                                                                     const agent::Scope& scope) {
  // Returned as the control gives it, with no check of the phase, so callers that need an active
  // binding must look at it themselves.
  co_return co_await control_->binding(context, scope);
}

asio::awaitable<bool> ManagedService::stop_within(std::chrono::milliseconds bound) {
  // Without a control there is nothing to stop, which counts as ended.
  if (!control_) co_return true;
  const bool ended = co_await control_->stop_within(bound);
  co_return ended;
}

asio::awaitable<Result<void>> ManagedService::publish(
    RequestContext& context, const std::string& tenant,
    const agent::TemplateVersion& template_version) {
  // Does not fill the template cache. A version not yet cached is fetched and verified on its
  // first lookup.
  co_return co_await control_->publish(context, tenant, template_version);
}

asio::awaitable<Result<activator::BindingPage>> ManagedService::list_bindings(
    RequestContext& context, const activator::BindingList& list) {
  // A malformed list request is refused as Invalid here, before it reaches the control.
  if (auto ok = list.validate(); !ok) {
    Result<activator::BindingPage> bad = std::unexpected(invalid(std::move(ok.error())));
    co_return bad;
  }
  co_return co_await control_->list_bindings(context, list);
}

asio::awaitable<Result<void>> ManagedService::delete_binding(RequestContext& context,
                                                             const agent::Scope& scope) {
  // Does not go through the flights, so its order against an activation of the same scope is left
  // to the control.
  co_return co_await control_->delete_binding(context, scope);
}

}  // namespace qor::agent_api::managed
