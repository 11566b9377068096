/*
 * Resolves an environment key and port to a handle for connecting, first from the route table and
 * then, if configured, by waiting briefly and asking the demand resolver. Waking a paused
 * environment and waiting for a replacement route use the same pattern: subscribe to changes, read
 * the table, wait for an event, read again. Subscribing must come before reading, or a change
 * between the two would be missed. The public coroutines run inside `abandonable`, which turns a
 * cancelled wait into an error value, and they hold the shared state themselves.
 */
#include "ingress/routing/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>
#include <variant>

#include "async/cancelled.hpp"
#include "async/failure.hpp"
#include "async/race.hpp"

namespace qor::ingress::routing {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Resolver

struct IngressRouteResolver::Shared {
  std::shared_ptr<RouteStore> store;
  // May be null: a wake then fails as not found, and a failed wait for an absent route is returned
  // as it is.
  std::shared_ptr<DemandResolver> demand;
  bool wait_for_absent = false;
  // Resume permits held now, across every wake that uses this state.
  std::atomic<std::size_t> wakes{0};
};

namespace {

using Shared = IngressRouteResolver::Shared;
using Route = std::shared_ptr<const RouteInfo>;

// One slot of the resume queue; given back when destroyed.
class ResumePermit {
 public:
  // Claims a slot without a lock. A failed exchange reloads `taken`, and the limit is checked
  // again before the next try, so two threads competing for the last slot cannot both get it.
  static std::optional<ResumePermit> try_acquire(const std::shared_ptr<Shared>& shared) {
    auto taken = shared->wakes.load(std::memory_order_relaxed);
    do {
      if (taken >= IngressRouteResolver::kResumeQueue) return std::nullopt;
    } while (!shared->wakes.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
    return ResumePermit(shared);
  }
  // Empties the source, so that its destructor does not give the same slot back a second time.
  ResumePermit(ResumePermit&& other) noexcept : shared_(std::move(other.shared_)) {}
  ResumePermit& operator=(ResumePermit&&) = delete;
  ~ResumePermit() {
    if (shared_) shared_->wakes.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  explicit ResumePermit(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// An abandoned wait has no kind of its own. It is an Unavailable error known by its text, so no
// other Unavailable error may carry that text.
ResolveError abandoned() {
  return ResolveError::unavailable(std::string(resolve_text::kAbandoned));
}

bool is_abandoned(const ResolveError& e) {
  return e.kind == ResolveError::Kind::Unavailable && e.text == resolve_text::kAbandoned;
}

// Checks the status before the endpoint, so a route that is not running reports its status even
// when its relay address is empty too.
Resolved<RouteHandle> handle_from_route(const RouteInfo& route, std::uint16_t port, AccessKind kind,
                                        std::string request_id) {
  if (route.code != kRouteRunning) return std::unexpected(ResolveError::environment_status(route));
  if (route.relay_address.empty()) return std::unexpected(ResolveError::missing_endpoint());
  auto target = route.connect_target(port, std::move(request_id));
  if (!target) return std::unexpected(ResolveError::missing_endpoint());
  RouteHandle handle;
  handle.relay_address = route.relay_address;
  handle.tenant_id = route.tenant_id;
  handle.target = std::move(*target);
  // The route was found running above, so the handle can be used without a wake.
  handle.needs_wake = false;
  handle.port_listed = route.lists_port(port);
  handle.auth_mode = route.port_forward_auth_mode(port);
  handle.tunnel_security_mode = route.tunnel_security_mode;
  handle.access_kind = kind;
  return handle;
}

// How one wait ended: something changed, the subscription closed, the timer fired, or the waiting
// coroutine was cancelled.
enum class Next : std::uint8_t { Event, Closed, Timeout, Abandoned };

// Takes every event already pending. Closed stays pending for the next wait,
// so the caller first re-reads the table for the events taken before it.
void drain(RouteChanges& changes) {
  while (auto s = changes.try_signal()) {
    if (*s == async::BroadcastSignal::Closed) return;
  }
}

using async::cancelled;

// Waits for the next change event (a lag report counts as one) or, with a
// timer, for the timer. An event that is pending when the timer fires wins.
asio::awaitable<Next> next_change(RouteChanges& changes, asio::steady_timer* timer) {
  // Events that arrived while the caller was reading the table are handled here without
  // suspending. The rest are drained with the first, since one new read of the table covers them
  // all.
  if (auto pending = changes.try_signal()) {
    if (*pending == async::BroadcastSignal::Closed) co_return Next::Closed;
    drain(changes);
    co_return Next::Event;
  }
  async::BroadcastSignal signal = async::BroadcastSignal::Cancelled;
  if (timer) {
    auto raced = co_await async::first_of(changes.next_signal(),
                                          timer->async_wait(asio::as_tuple(asio::use_awaitable)));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Tested before the race's result, because cancelling this coroutine also ends the raced
    // waits, and their result would then say nothing about a change or a time-out.
    if (cancelled(state)) co_return Next::Abandoned;
    if (raced.index() == 1) {
      auto [ec] = std::get<1>(raced);
      // An error code means the timer's wait was cancelled rather than that its time ran out.
      if (ec) co_return Next::Abandoned;
      auto late = changes.try_signal();
      if (!late) co_return Next::Timeout;
      signal = *late;
    } else {
      signal = std::get<0>(raced);
    }
  } else {
    signal = co_await changes.next_signal();
  }
  switch (signal) {
    case async::BroadcastSignal::Closed:
      co_return Next::Closed;
    case async::BroadcastSignal::Cancelled:
      co_return Next::Abandoned;
    // Ordinary events and lag reports both lead to a new read of the table, so missed events do no
    // harm.
    default:
      drain(changes);
      co_return Next::Event;
  }
}

// Waits up to 50 ms for `key` to appear in the table. The subscription is
// taken before the key is looked up again, so a route that arrives in
// between is not missed.
asio::awaitable<Resolved<Route>> subscribed_route(std::shared_ptr<RouteStore> store,
                                                  std::string key) {
  auto changes = store->subscribe();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Set once, before the loop: changes to other routes wake the loop but do not extend the 50 ms.
  timer.expires_after(IngressRouteResolver::kAbsentRouteWait);
  for (;;) {
    Route route = store->find(key);
    if (route) co_return route;
    const Next next = co_await next_change(changes, &timer);
    if (next == Next::Timeout) {
      co_return std::unexpected(ResolveError::unavailable(std::string(resolve_text::kAbsent)));
    }
    if (next == Next::Closed) {
      co_return std::unexpected(
          ResolveError::unavailable(std::string(resolve_text::kSubscriptionClosed)));
    }
    if (next == Next::Abandoned) co_return std::unexpected(abandoned());
  }
}

// Answers from the table without waiting. An empty optional means the store is ready but lacks the
// key; `request_id` is then left untouched, so the caller can still use it for a slower path.
std::optional<Resolved<RouteHandle>> resolve_present(const Shared& shared, std::string_view key,
                                                     std::uint16_t port, AccessKind kind,
                                                     std::string& request_id) {
  if (!shared.store->ready())
    return Resolved<RouteHandle>(std::unexpect, ResolveError::not_ready());
  Route route = shared.store->find(key);
  if (!route) return std::nullopt;
  return handle_from_route(*route, port, kind, std::move(request_id));
}

asio::awaitable<Resolved<RouteHandle>> resolve_body(std::shared_ptr<Shared> shared, std::string key,
                                                    std::uint16_t port, AccessKind kind,
                                                    std::string request_id) {
  if (auto now = resolve_present(*shared, key, port, kind, request_id)) {
    Resolved<RouteHandle> result = std::move(*now);
    co_return result;
  }
  // Without the option to wait, an absent route fails at once, and the demand resolver is not
  // asked either.
  if (!shared->wait_for_absent) co_return std::unexpected(ResolveError::not_found());
  Resolved<Route> waited = co_await subscribed_route(shared->store, key);
  if (waited) {
    Resolved<RouteHandle> result = handle_from_route(**waited, port, kind, std::move(request_id));
    co_return result;
  }
  std::shared_ptr<DemandResolver> demand = shared->demand;
  // A time-out or a closed subscription goes on to the demand resolver if there is one. An
  // abandoned wait does not, as its caller is gone.
  if (!demand || is_abandoned(waited.error())) {
    ResolveError error = std::move(waited.error());
    co_return std::unexpected(std::move(error));
  }
  // `key` and `request_id` are still intact here: the wait was given a copy of the key, and the
  // paths that move the request id have returned.
  Resolved<RouteHandle> described =
      co_await demand->describe(std::move(key), port, kind, std::move(request_id));
  co_return described;
}

// Compares what a connection depends on: running state, relay address, runtime id and IP. A
// restart that keeps the relay but changes the runtime id makes the handle stale. So does a
// published IP that does not parse.
bool is_current(const Shared& shared, const RouteHandle& handle) {
  Route route = shared.store->find(handle.target.instance_id);
  if (!route || route->code != kRouteRunning) return false;
  if (route->relay_address != handle.relay_address) return false;
  if (route->runtime_id != handle.target.workload_id) return false;
  auto ip = IpAddress::parse(route->runtime_ip);
  return ip && *ip == handle.target.target_ip;
}

asio::awaitable<Resolved<RouteHandle>> wake_body(std::shared_ptr<Shared> shared, RouteHandle handle,
                                                 ProcessingDeadline deadline) {
  // The demand resolver gets the deadline with the handle. The copy shares its progress state with
  // the one `wake_guarded` holds.
  handle.deadline = deadline;
  std::shared_ptr<DemandResolver> demand = shared->demand;
  if (!demand) co_return std::unexpected(ResolveError::not_found());
  Resolved<std::string> runtime = co_await demand->ensure_running(handle);
  if (!runtime) {
    ResolveError error = std::move(runtime.error());
    co_return std::unexpected(std::move(error));
  }
  // Taken before the first look at the table, so a route published after that look still raises an
  // event.
  auto changes = shared->store->subscribe();
  for (;;) {
    Route route = shared->store->find(handle.target.instance_id);
    // Only the runtime the coordinator reported ends the wait: the old
    // runtime may still be published as running.
    if (route && route->code == kRouteRunning && route->runtime_id == *runtime) {
      Resolved<RouteHandle> resolved =
          co_await resolve_body(shared, handle.target.instance_id, handle.target.target_port,
                                handle.access_kind, handle.target.request_id);
      // A handle built from the table carries no deadline, so the request's own is put back for
      // the steps that follow.
      if (resolved) resolved->deadline = deadline;
      co_return resolved;
    }
    // No timer is needed: `wake_guarded` races this whole body against the deadline.
    const Next next = co_await next_change(changes, nullptr);
    if (next == Next::Closed) {
      co_return std::unexpected(ResolveError::unavailable(std::string(resolve_text::kInterrupted)));
    }
    if (next == Next::Abandoned) co_return std::unexpected(abandoned());
  }
}

asio::awaitable<Resolved<RouteHandle>> wake_guarded(std::shared_ptr<Shared> shared,
                                                    RouteHandle handle) {
  // A handle without a deadline gets the default of 300 seconds from now. Otherwise the copy
  // shares the request's state, so the marks set below are visible to the request.
  ProcessingDeadline deadline = handle.deadline ? *handle.deadline : ProcessingDeadline();
  deadline.waiting_resume();
  // Held in the coroutine's frame until it ends, so the slot comes back on success, error,
  // time-out and cancellation alike.
  auto permit = ResumePermit::try_acquire(shared);
  if (!permit) {
    co_return std::unexpected(ResolveError::unavailable(std::string(resolve_text::kQueueFull)));
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline.instant());
  // The timer covers both the call to the demand resolver and the wait for the new route.
  // Whichever side finishes first decides the result.
  auto raced = co_await async::first_of(wake_body(shared, std::move(handle), deadline),
                                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) co_return std::unexpected(abandoned());
  if (raced.index() == 1) {
    // The deadline passed first; the state stays waiting-for-resume.
    co_return std::unexpected(ResolveError::resuming());
  }
  Resolved<RouteHandle> result = std::move(std::get<0>(raced));
  // Only a successful wake returns the state to prepared; after an error it stays
  // waiting-for-resume.
  if (result) deadline.prepared();
  co_return result;
}

// Waits until the table no longer agrees with `handle`, then resolves the key afresh. The result
// can be an error, for example when the route was removed or its environment has stopped running.
asio::awaitable<Resolved<RouteHandle>> replacement_body(std::shared_ptr<Shared> shared,
                                                        RouteHandle handle) {
  auto changes = shared->store->subscribe();
  auto limit = std::chrono::steady_clock::now() + IngressRouteResolver::kReplacementWait;
  // The wait ends at the earlier of the fixed limit and the request's deadline. The time point is
  // absolute, so unrelated events do not prolong it.
  if (handle.deadline && handle.deadline->instant() < limit) limit = handle.deadline->instant();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(limit);
  for (;;) {
    // Checked before the first wait, so a handle that is already stale is resolved again without
    // waiting for an event.
    if (!is_current(*shared, handle)) {
      Resolved<RouteHandle> resolved =
          co_await resolve_body(shared, handle.target.instance_id, handle.target.target_port,
                                handle.access_kind, handle.target.request_id);
      co_return resolved;
    }
    const Next next = co_await next_change(changes, &timer);
    if (next == Next::Timeout) {
      co_return std::unexpected(
          ResolveError::unavailable(std::string(resolve_text::kNoReplacement)));
    }
    if (next == Next::Closed) {
      co_return std::unexpected(
          ResolveError::unavailable(std::string(resolve_text::kSubscriptionClosed)));
    }
    if (next == Next::Abandoned) co_return std::unexpected(abandoned());
  }
}

// Asio reports a wait whose caller was cancelled by throwing from the next
// co_await; the resolver turns that into its value for an abandoned wait.
// Any other error thrown there is reported, and abandons the wait as well.
template <class Body>
asio::awaitable<Resolved<RouteHandle>> abandonable(Body body) {
  // Kept outside the handler because C++ does not allow `co_await` inside a catch block, and the
  // cancellation state is read with one. Exceptions of other types pass through to the caller.
  std::exception_ptr failure;
  try {
    Resolved<RouteHandle> result = co_await std::move(body);
    co_return result;
  } catch (const boost::system::system_error&) {
    failure = std::current_exception();
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  async::report_unless_cancelled("qor_ingress_routing", failure, state, "route resolution failed");
  co_return std::unexpected(abandoned());
}

}  // namespace

IngressRouteResolver::IngressRouteResolver(std::shared_ptr<RouteStore> store)
    : shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
}

// Writes without a lock to state that resolutions read, so call it before any of them can run on
// another thread. The same holds for `wait_for_absent_routes`.
IngressRouteResolver& IngressRouteResolver::with_demand_resolver(
    std::shared_ptr<DemandResolver> demand) {
  shared_->demand = std::move(demand);
  return *this;
}

IngressRouteResolver& IngressRouteResolver::wait_for_absent_routes(bool wait) {
  shared_->wait_for_absent = wait;
  return *this;
}

// Lets a caller skip the coroutine when the table can answer. On an empty result it can go on to
// `resolve` with the same `request_id`.
std::optional<Resolved<RouteHandle>> IngressRouteResolver::resolve_now(
    std::string_view key, std::uint16_t port, AccessKind kind, std::string& request_id) const {
  return resolve_present(*shared_, key, port, kind, request_id);
}

asio::awaitable<Resolved<RouteHandle>> IngressRouteResolver::resolve(std::string key,
                                                                     std::uint16_t port,
                                                                     AccessKind kind,
                                                                     std::string request_id) const {
  // The body receives its own reference to the shared state and owns its arguments, so it does not
  // depend on this resolver object while suspended.
  return abandonable(resolve_body(shared_, std::move(key), port, kind, std::move(request_id)));
}

asio::awaitable<Resolved<RouteHandle>> IngressRouteResolver::wake(RouteHandle handle) const {
  return abandonable(wake_guarded(shared_, std::move(handle)));
}

asio::awaitable<Resolved<RouteHandle>> IngressRouteResolver::replacement(RouteHandle handle) const {
  return abandonable(replacement_body(shared_, std::move(handle)));
}

// A snapshot: the table may change right after the answer.
bool IngressRouteResolver::route_is_current(const RouteHandle& handle) const {
  return is_current(*shared_, handle);
}

// Counts wakes that hold a permit; those refused because the queue was full are not included.
std::size_t IngressRouteResolver::wakes_now() const {
  return shared_->wakes.load(std::memory_order_acquire);
}

}  // namespace qor::ingress::routing
