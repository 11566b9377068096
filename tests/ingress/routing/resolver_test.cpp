/*
 * Drives the route resolver against a real route store and a scripted coordinator, checking table
 * lookups, waits for absent routes, wakes, replacements and the error texts. One fixture runs the
 * io_context on four threads and blocks on futures; the other runs it on the test thread, so a
 * test decides exactly when handlers run and can emit cancellation there. Tests put routes into
 * the store to end waits, and use its subscriber count to learn that a wait has begun before they
 * change a route. Deadlines are shared-state copies, so a test keeps one and watches the state
 * that the resolver sets through the other.
 */
#include "ingress/routing/resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/timeout/factor.hpp"
#include "tests/ingress/routing/processing_deadline_peer.hpp"
#include "tests/ingress/routing/resolve_error_text.hpp"
#include "tests/ingress/routing/resolver_peer.hpp"
#include "tests/ingress/routing/route_store_peer.hpp"
#include "tests/ingress/routing/routes.hpp"

namespace qor::ingress::routing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fixtures::running_route;

// The coordinator side, scripted: counts calls, records the handles it is
// given, and answers ensure_running at once or only when cancelled.
class FakeDemand : public DemandResolver {
 public:
  // Both counters are atomic because the coroutines may run on pool threads while the test thread
  // reads them.
  std::atomic<int> describes{0};
  std::atomic<int> ensures{0};
  // Both answers are read without a lock, so a test sets them before it starts the operation that
  // will use them.
  Resolved<RouteHandle> describe_answer = std::unexpected(ResolveError::not_found());
  // nullopt: ensure_running waits (an hour) until it is cancelled.
  std::optional<Resolved<std::string>> ensure_answer;

  // Returns a copy taken under the lock, so the caller can walk it while other calls still append.
  std::vector<RouteHandle> ensured() {
    std::lock_guard lock(mu_);
    return ensured_;
  }

  // Ignores its arguments and returns the scripted answer; a test that cares which key was
  // described must put that key into the answer itself.
  asio::awaitable<Resolved<RouteHandle>> describe(std::string, std::uint16_t, AccessKind,
                                                  std::string) override {
    ++describes;
    Resolved<RouteHandle> answer = describe_answer;
    co_return answer;
  }

  // Records the handle, counts the call, then either answers from ensure_answer or parks on a
  // timer. The parked form keeps a wake in progress for as long as a test needs it.
  asio::awaitable<Resolved<std::string>> ensure_running(RouteHandle handle) override {
    {
      // The inner block releases the mutex before the coroutine can suspend; held across the
      // co_await below, it would block other callers and could be unlocked on a different thread.
      std::lock_guard lock(mu_);
      ensured_.push_back(handle);
    }
    // Counted after the handle is stored, so a test that sees a count of 2 will find at least two
    // handles in ensured().
    ++ensures;
    if (ensure_answer) {
      Resolved<std::string> answer = *ensure_answer;
      co_return answer;
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, std::chrono::hours(1));
    // as_tuple delivers the cancelled timer's error as a value instead of an exception, so the
    // coroutine goes on to return an ordinary error result.
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(ResolveError::unavailable("ensure_running cancelled"));
  }

 private:
  std::mutex mu_;
  std::vector<RouteHandle> ensured_;
};

// Poll for a condition that another thread makes true; bounded.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so one that already holds returns true without
  // sleeping. The limit is multiplied by the test timeout factor.
  const auto end = Clock::now() + qor::testing::scaled(limit);
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fixture for tests that block on results: four pool threads run the context while the test thread
// waits on futures.
class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    // Turns on both ways of handling an absent route: first wait for it to appear, then ask the
    // coordinator. Tests that need only one of them build their own resolver.
    resolver.wait_for_absent_routes(true).with_demand_resolver(demand);
    for (int i = 0; i < 4; ++i) pool.emplace_back([this] { ioc.run(); });
  }
  ~ResolverTest() override {
    // Dropping the work guard alone would leave run() going while a timer is pending, so stop() is
    // also called to make the threads return. They must be joined before the vector goes, since
    // destroying a joinable std::thread terminates the process.
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
  }

  // Replaces the whole table, dropping earlier routes, and by doing so marks the store as
  // synchronized. A plain put does not: the first test shows a resolve still failing with NotReady
  // after one.
  void make_ready(const std::vector<RouteInfo>& routes) {
    RouteCache table;
    for (const auto& r : routes) table.put(r);
    store->replace(std::move(table));
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    // With use_future an exception thrown inside the coroutine is rethrown by get() on the test
    // thread.
    return asio::co_spawn(ioc, std::move(op), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the caller until a pool thread finishes the operation, so it must not be called from
    // a handler running on the context.
    return start(std::move(op)).get();
  }

  Resolved<RouteHandle> resolve(std::string key, std::uint16_t port = 8080) {
    return run(resolver.resolve(std::move(key), port, AccessKind::Direct, "req-1"));
  }

  asio::io_context ioc;
  // Keeps run() from returning while the context is idle; without it the pool threads could exit
  // before the first operation is started.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  std::shared_ptr<RouteStore> store = std::make_shared<RouteStore>();
  std::shared_ptr<FakeDemand> demand = std::make_shared<FakeDemand>();
  // Declared after the store because its initializer uses it; members are initialized in
  // declaration order.
  IngressRouteResolver resolver{store};
};

// Builds the kind of handle a coordinator description gives: it names the workload and relay but
// has an unspecified address and needs_wake set, so it cannot be connected to until wake() has
// filled in a running runtime.
RouteHandle described_handle(const std::string& key) {
  RouteHandle h;
  h.relay_address = "relay.local:7000";
  h.tenant_id = "t1";
  h.target.instance_id = key;
  h.target.workload_id = key + "-1";
  h.target.request_id = "req-1";
  h.target.target_port = 8080;
  h.target.target_ip = IpAddress::unspecified_v4();
  h.needs_wake = true;
  h.access_kind = AccessKind::Direct;
  return h;
}

TEST_F(ResolverTest, ResolvesFromTheTable) {
  auto route = running_route("env.a", "10.0.0.7");
  // The two security modes get different values, so a resolver that copied the wrong one into the
  // handle would fail the check for 1 below.
  route.tunnel_security_mode = 1;
  route.port_forward_security_mode = 2;
  route.forwarded_ports = {{8080, 1}};
  store->put(route);
  auto before_ready = resolve("env.a");
  ASSERT_FALSE(before_ready);
  EXPECT_EQ(before_ready.error(), ResolveError::not_ready());

  make_ready({route});
  auto handle = resolve("env-a");  // by alias
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a handle.
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_EQ(handle->target.instance_id, "env.a");
  EXPECT_EQ(handle->target.workload_id, "env.a-1");
  EXPECT_EQ(handle->target.request_id, "req-1");
  EXPECT_EQ(handle->target.target_ip.to_string(), "10.0.0.7");
  EXPECT_EQ(handle->relay_address, "relay.local:7000");
  EXPECT_EQ(handle->tenant_id, "t1");
  EXPECT_EQ(handle->auth_mode, 1);
  EXPECT_EQ(handle->tunnel_security_mode, 1);
  EXPECT_FALSE(handle->needs_wake);
  EXPECT_FALSE(handle->deadline);
  EXPECT_TRUE(handle->port_listed);
  // Port 9090 is missing from forwarded_ports, yet it still resolves. Its auth_mode is 0, which a
  // listed port may have too, so port_listed is what tells the two apart.
  const auto unlisted = resolve("env.a", 9090);
  ASSERT_TRUE(unlisted) << unlisted.error().display();
  EXPECT_EQ(unlisted->auth_mode, 0);
  EXPECT_FALSE(unlisted->port_listed);
  EXPECT_EQ(demand->describes, 0);
}

TEST_F(ResolverTest, RoutesThatCannotBeConnectedTo) {
  // Each route here is broken in a single way: a status code that is not running, an empty relay
  // address, or an address with a port in it. The sound route "ok" is there to show that port 0
  // alone is refused.
  auto stopped = running_route("stopped", "10.0.0.1");
  stopped.code = 6;
  stopped.msg = "oom";
  auto no_relay = running_route("no-relay", "10.0.0.1");
  no_relay.relay_address.clear();
  auto ip_with_port = running_route("ip-port", "10.0.0.1:80");
  make_ready({stopped, no_relay, ip_with_port, running_route("ok", "10.0.0.1")});

  auto e = resolve("stopped");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(),
            "environment instance is not connectable: code=6, msg=oom, err_code=0, exit_code=0, "
            "type=0");
  EXPECT_EQ(resolve("no-relay").error(), ResolveError::missing_endpoint());
  EXPECT_EQ(resolve("ip-port").error(), ResolveError::missing_endpoint());
  EXPECT_EQ(resolve("ok", 0).error(), ResolveError::missing_endpoint());
  // A route that is present but unusable is reported as it stands; the coordinator is asked only
  // about absent ones.
  EXPECT_EQ(demand->describes, 0);
}

TEST_F(ResolverTest, AbsentRouteNotArrivingIsDescribedExactlyOnce) {
  make_ready({});
  // The description (a handle that needs a wake, or an error) comes back unchanged.
  demand->describe_answer = described_handle("sleepy");
  const auto started = Clock::now();
  auto handle = resolve("sleepy");
  // Only a lower bound is checked. It shows that the resolver really waited for the route first,
  // and a slow machine cannot break it.
  EXPECT_GE(Clock::now() - started, 50ms);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->needs_wake);
  EXPECT_EQ(handle->target.target_ip, IpAddress::unspecified_v4());
  EXPECT_EQ(demand->describes, 1);

  demand->describe_answer = std::unexpected(ResolveError::resume_rejected("no capacity"));
  EXPECT_EQ(resolve("sleepy").error(), ResolveError::resume_rejected("no capacity"));
  // The count is cumulative: 1 from the first resolve plus 1 from this one, so a failed
  // description is not retried.
  EXPECT_EQ(demand->describes, 2);
}

TEST_F(ResolverTest, AbsentRouteWithoutDemandOrWithoutWaiting) {
  make_ready({});
  // Waits but has no coordinator to ask, so the expired wait itself becomes the error.
  IngressRouteResolver no_demand(store);
  no_demand.wait_for_absent_routes(true);
  const auto started = Clock::now();
  auto e = run(no_demand.resolve("missing", 8080, AccessKind::Direct, "r"));
  EXPECT_GE(Clock::now() - started, 50ms);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(),
            "route point-get is temporarily unavailable: route absent from synchronized cache");

  // Has a coordinator but does not wait. An absent route is then NotFound straight from the table,
  // and the zero count below shows the coordinator is not used as a fallback.
  IngressRouteResolver no_wait(store);
  no_wait.with_demand_resolver(demand);
  EXPECT_EQ(run(no_wait.resolve("missing", 8080, AccessKind::Direct, "r")).error(),
            ResolveError::not_found());
  EXPECT_EQ(demand->describes, 0);
}

TEST_F(ResolverTest, WakeEndsOnlyOnTheReportedRuntime) {
  auto old_route = running_route("e1", "10.0.0.1");
  // The store starts with runtime e1-2 while the coordinator will report e1-3, so a wake that
  // accepted just any running route would finish too early.
  old_route.runtime_id = "e1-2";
  make_ready({old_route});
  demand->ensure_answer = std::string("e1-3");

  ProcessingDeadline deadline(Clock::now() + qor::testing::scaled(30s));
  auto handle = described_handle("e1");
  handle.deadline = deadline;
  auto pending = start(resolver.wake(handle));
  // Once the wake has subscribed, the puts below are sure to reach it while it is waiting, which
  // is the case under test.
  ASSERT_TRUE(eventually([&] { return RouteStorePeer::subscriber_count(*store) == 1; }));
  EXPECT_EQ(deadline.state(), ProcessingDeadline::State::WaitingResume);

  // The old runtime is still running and changes: not the one reported.
  auto still_old = old_route;
  still_old.forwarded_ports = {{8080, 0}};
  store->put(still_old);
  // The 30 ms are spent showing that nothing happens: the put above changed the route, but its
  // runtime is still e1-2, so the wake must go on waiting.
  EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);

  auto new_route = old_route;
  new_route.runtime_id = "e1-3";
  new_route.runtime_ip = "10.0.0.2";
  store->put(new_route);
  auto woken = pending.get();
  ASSERT_TRUE(woken) << woken.error().display();
  EXPECT_EQ(woken->target.workload_id, "e1-3");
  EXPECT_EQ(woken->target.target_ip.to_string(), "10.0.0.2");
  EXPECT_FALSE(woken->needs_wake);
  ASSERT_TRUE(woken->deadline);
  // The woken handle must carry the request's own deadline, not a new one with the same instant,
  // because later state changes have to be visible to whoever holds the original. Equal instants
  // alone would not prove that.
  EXPECT_TRUE(ProcessingDeadlinePeer::share_state(*woken->deadline, deadline));
  EXPECT_EQ(woken->deadline->instant(), deadline.instant());
  // Success moves the state from WaitingResume back to Prepared; the next test covers the
  // failures, where it stays put.
  EXPECT_EQ(deadline.state(), ProcessingDeadline::State::Prepared);
  // ensure_running saw the request's deadline.
  auto ensured = demand->ensured();
  ASSERT_EQ(ensured.size(), 1u);
  ASSERT_TRUE(ensured[0].deadline);
  EXPECT_TRUE(ProcessingDeadlinePeer::share_state(*ensured[0].deadline, deadline));
  EXPECT_EQ(IngressRouteResolverPeer::wakes_in_progress(resolver), 0u);
  EXPECT_EQ(RouteStorePeer::subscriber_count(*store), 0u);
}

TEST_F(ResolverTest, FailedWakesKeepTheDeadlineWaitingForResume) {
  make_ready({running_route("e1", "10.0.0.1")});

  // The deadline passes while the reported runtime never shows up.
  demand->ensure_answer = std::string("e1-9");
  // Deliberately short and not scaled, as this deadline is meant to expire. The store holds
  // runtime e1-1 and the coordinator reports e1-9, so nothing can end the wait before it.
  ProcessingDeadline soon(Clock::now() + 30ms);
  auto handle = described_handle("e1");
  handle.deadline = soon;
  EXPECT_EQ(run(resolver.wake(handle)).error(), ResolveError::resuming());
  EXPECT_EQ(soon.state(), ProcessingDeadline::State::WaitingResume);

  // The coordinator refuses: its error is the result, unchanged.
  demand->ensure_answer = std::unexpected(ResolveError::resume_rejected("quota exceeded"));
  ProcessingDeadline later(Clock::now() + qor::testing::scaled(30s));
  handle.deadline = later;
  auto rejected = run(resolver.wake(handle));
  EXPECT_EQ(rejected.error().display(), "environment cannot resume: quota exceeded");
  EXPECT_EQ(later.state(), ProcessingDeadline::State::WaitingResume);

  // No coordinator side at all.
  IngressRouteResolver alone(store);
  ProcessingDeadline third(Clock::now() + qor::testing::scaled(30s));
  handle.deadline = third;
  EXPECT_EQ(run(alone.wake(handle)).error(), ResolveError::not_found());
  EXPECT_EQ(third.state(), ProcessingDeadline::State::WaitingResume);
  EXPECT_EQ(IngressRouteResolverPeer::wakes_in_progress(resolver), 0u);
}

TEST_F(ResolverTest, ReplacementReResolvesAChangedRoute) {
  make_ready({running_route("e1", "10.0.0.1")});
  auto handle = resolve("e1");
  ASSERT_TRUE(handle);
  auto pending = start(resolver.replacement(*handle));
  // The change must come after replacement() has subscribed, so that the test covers the wait and
  // not just a lookup of an already changed route.
  ASSERT_TRUE(eventually([&] { return RouteStorePeer::subscriber_count(*store) == 1; }));
  store->put(running_route("e1", "10.0.0.2"));
  auto replaced = pending.get();
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(replaced->target.target_ip.to_string(), "10.0.0.2");
  // The original handle had no deadline, and the bound that replacement() puts on its own wait
  // must not leak into the result.
  EXPECT_FALSE(replaced->deadline);
}

TEST_F(ResolverTest, ReplacementGivesUpAtItsLimitOrTheEarlierDeadline) {
  make_ready({running_route("e1", "10.0.0.1")});
  auto handle = resolve("e1");
  ASSERT_TRUE(handle);
  const auto started = Clock::now();
  // The route is never touched here, so the handle still matches the store and the wait can end
  // only at its limit.
  auto stays = run(resolver.replacement(*handle));
  EXPECT_GE(Clock::now() - started, 50ms);
  EXPECT_EQ(stays.error().display(),
            "route point-get is temporarily unavailable: replacement route did not arrive");

  // The wait keeps its own bound: a change that comes a second later is not
  // waited for.
  auto given_up = start(resolver.replacement(*handle));
  std::thread later([&] {
    std::this_thread::sleep_for(qor::testing::scaled(1s));
    store->put(running_route("e1", "10.0.0.4"));
  });
  auto missed = given_up.get();
  // Joined before the assertion, because a failing ASSERT returns from the test and would destroy
  // a thread that is still joinable.
  later.join();
  ASSERT_FALSE(missed) << "the replacement wait outlived its bound";
  EXPECT_EQ(missed.error().text, "replacement route did not arrive");
  handle = resolve("e1");
  ASSERT_TRUE(handle);

  // With a deadline 10 ms away, a change 40 ms later comes too late.
  handle->deadline = ProcessingDeadline(Clock::now() + 10ms);
  auto pending = start(resolver.replacement(*handle));
  // At a scale of 1 the change comes at 40 ms, inside the usual 50 ms wait, so only the 10 ms
  // deadline explains a miss.
  std::thread changer([&] {
    std::this_thread::sleep_for(qor::testing::scaled(40ms));
    store->put(running_route("e1", "10.0.0.3"));
  });
  auto late = pending.get();
  changer.join();
  EXPECT_EQ(late.error().text, "replacement route did not arrive");
}

TEST_F(ResolverTest, RouteIsCurrentFollowsRelayRuntimeAndAddress) {
  auto base = running_route("e1", "10.0.0.1");
  base.forwarded_ports = {{8080, 0}};
  make_ready({base});
  auto handle = resolve("e1");
  ASSERT_TRUE(handle);
  EXPECT_TRUE(resolver.route_is_current(*handle));

  // One edit to the base route and whether a handle resolved before that edit should still count
  // as current.
  struct Case {
    const char* what;
    std::function<void(RouteInfo&)> edit;
    bool current;
  };
  const std::vector<Case> cases = {
      {"ports changed",
       [](RouteInfo& r) {
         // The handle was resolved for 8080, which this edit removes from the list; port settings
         // still do not make a handle stale.
         r.forwarded_ports = {{9090, 1}};
       },
       true},
      {"tenant changed", [](RouteInfo& r) { r.tenant_id = "t2"; }, true},
      {"IP changed", [](RouteInfo& r) { r.runtime_ip = "10.0.0.2"; }, false},
      {"same IP, other family", [](RouteInfo& r) { r.runtime_ip = "::ffff:10.0.0.1"; }, false},
      {"runtime changed", [](RouteInfo& r) { r.runtime_id = "e1-1-r1"; }, false},
      {"relay changed", [](RouteInfo& r) { r.relay_address = "other:7000"; }, false},
      {"not running", [](RouteInfo& r) { r.code = 7; }, false},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy and the base is put back afterwards, so no edit carries over
    // into the next case.
    auto changed = base;
    c.edit(changed);
    store->put(changed);
    EXPECT_EQ(resolver.route_is_current(*handle), c.current) << c.what;
    store->put(base);
  }
  store->remove("e1");
  EXPECT_FALSE(resolver.route_is_current(*handle));
  store->put(base);
  EXPECT_FALSE(resolver.route_is_current(described_handle("e1")));  // 0.0.0.0 never is
}

// ---------------------------------------------------------------------------
// Cancellation and the resume queue, on one thread so cancellation signals
// are emitted on the thread that runs the operations.

class ResolverQueueTest : public ::testing::Test {
 protected:
  // Starts no threads: operations advance only while a test calls into the context, so between
  // those calls the test can change the store without racing them.
  ResolverQueueTest() { resolver.wait_for_absent_routes(true).with_demand_resolver(demand); }

  // Starts `op`, cancellable through the returned signal (which must outlive
  // the operation); its result lands in `out`.
  std::shared_ptr<asio::cancellation_signal> start(asio::awaitable<Resolved<RouteHandle>> op,
                                                   std::optional<Resolved<RouteHandle>>& out) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ioc, std::move(op),
                   asio::bind_cancellation_slot(
                       signal->slot(), [&out](std::exception_ptr e, Resolved<RouteHandle> r) {
                         if (!e) out = std::move(r);
                       }));
    return signal;
  }
  void run_for(std::chrono::milliseconds d) {
    // A context that has run out of work counts as stopped, and run_for would return at once
    // without this restart.
    ioc.restart();
    ioc.run_for(d);
  }
  // Runs the context in short slices until `done` holds (at most 10 s), so a
  // loaded machine only makes the test slower, never wrong.
  template <class F>
  bool run_until(F done) {
    // At a scale of 1 this is at most 1000 slices of 10 ms, or 10 s. It can end sooner, since
    // run_for returns early when there is no work left.
    for (int i = 0; i < qor::testing::scaled(1000) && !done(); ++i) run_for(10ms);
    // Tested once more, so a condition met during the last slice still counts.
    return done();
  }

  asio::io_context ioc;
  std::shared_ptr<RouteStore> store = std::make_shared<RouteStore>();
  std::shared_ptr<FakeDemand> demand = std::make_shared<FakeDemand>();
  IngressRouteResolver resolver{store};
};

TEST_F(ResolverQueueTest, The1025thWakeFailsAtOnceAndCancelledWakesGiveTheirPlaceBack) {
  store->replace(RouteCache());
  constexpr std::size_t kQueue = IngressRouteResolver::kResumeQueue;
  // Sized up front because each operation keeps a reference to its element; a vector that grew
  // later would move the elements and leave those references dangling.
  std::vector<std::optional<Resolved<RouteHandle>>> results(kQueue);
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  std::vector<ProcessingDeadline> deadlines;
  for (std::size_t i = 0; i < kQueue; ++i) {
    auto handle = described_handle("e" + std::to_string(i));
    deadlines.emplace_back(Clock::now() + qor::testing::scaled(60s));
    // The handle gets a copy that shares state with the stored deadline, so the state can be
    // checked through the vector after the wake has ended.
    handle.deadline = deadlines.back();
    signals.push_back(start(resolver.wake(handle), results[i]));
  }
  // ensure_answer is unset, so each wake stays parked inside ensure_running. When the count
  // reaches kQueue, the queue is full and none has left it.
  for (int i = 0; i < qor::testing::scaled(1000) && demand->ensures < static_cast<int>(kQueue); ++i)
    run_for(10ms);
  ASSERT_EQ(IngressRouteResolverPeer::wakes_in_progress(resolver), kQueue);
  EXPECT_EQ(demand->ensures, static_cast<int>(kQueue));

  std::optional<Resolved<RouteHandle>> refused;
  auto handle = described_handle("one-more");
  ProcessingDeadline deadline(Clock::now() + qor::testing::scaled(60s));
  handle.deadline = deadline;
  // The returned signal is kept in a variable because it has to outlive the operation, even though
  // it is never emitted.
  auto refused_signal = start(resolver.wake(handle), refused);
  for (int i = 0; i < qor::testing::scaled(1000) && !refused; ++i) run_for(10ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error().display(),
            "route point-get is temporarily unavailable: resume wait queue is full");
  EXPECT_EQ(deadline.state(), ProcessingDeadline::State::WaitingResume);
  EXPECT_EQ(demand->ensures, static_cast<int>(kQueue)) << "refused without calling out";

  // Emitted from the test thread while the context is not running; the cancelled waits finish in
  // the run_until below.
  for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(
      [&] { return std::ranges::all_of(results, [](auto& r) { return r.has_value(); }); }));
  for (std::size_t i = 0; i < kQueue; ++i) {
    ASSERT_TRUE(results[i]) << i;
    // Cancellation ends a wake with an ordinary error value. Had it escaped as an exception, the
    // callback would have left the slot empty.
    EXPECT_EQ(results[i]->error().text, resolve_text::kAbandoned);
    EXPECT_EQ(deadlines[i].state(), ProcessingDeadline::State::WaitingResume);
  }
  EXPECT_EQ(IngressRouteResolverPeer::wakes_in_progress(resolver), 0u);
  EXPECT_EQ(RouteStorePeer::subscriber_count(*store), 0u);
}

TEST_F(ResolverQueueTest, AbsentRouteArrivingWithinTheWaitNeedsNoDescribe) {
  store->replace(RouteCache());
  std::optional<Resolved<RouteHandle>> result;
  auto signal = start(resolver.resolve("late", 8080, AccessKind::Tunnel, "req-1"), result);
  // The route arrives once the 50 ms wait has subscribed and before the
  // context runs again, so however slow the machine, the wait sees it first.
  ioc.restart();
  // poll_one runs at most one ready handler and never blocks, so the loop stops right after the
  // handler that made the subscription. The count of 1000 only keeps a broken wait from looping
  // forever.
  for (int i = 0; i < 1000 && RouteStorePeer::subscriber_count(*store) < 1u; ++i) ioc.poll_one();
  ASSERT_EQ(RouteStorePeer::subscriber_count(*store), 1u);
  ASSERT_FALSE(result);
  store->put(running_route("late", "10.0.0.5"));
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  ASSERT_TRUE(*result) << (*result).error().display();
  EXPECT_EQ((*result)->target.instance_id, "late");
  // Tunnel is used here because other tests use Direct, so a wait that lost the requested access
  // kind would show.
  EXPECT_EQ((*result)->access_kind, AccessKind::Tunnel);
  EXPECT_EQ(demand->describes, 0);
  EXPECT_EQ(RouteStorePeer::subscriber_count(*store), 0u) << "the wait's subscription is released";
}

TEST_F(ResolverQueueTest, EveryWaitIsCancellable) {
  store->replace(RouteCache());
  store->put(running_route("present", "10.0.0.1"));
  demand->ensure_answer = std::string("e1-7");  // a runtime that never shows up

  std::optional<Resolved<RouteHandle>> absent, waking, undated, replacing;
  auto woken = described_handle("e1");
  woken.deadline = ProcessingDeadline(Clock::now() + qor::testing::scaled(60s));
  auto s2 = start(resolver.wake(woken), waking);
  auto s3 = start(resolver.wake(described_handle("e2")), undated);  // no deadline: 300 s
  // A subscriber count of 2 shows that both wakes are waiting on the store, and an ensures count
  // of 2 that both have asked the coordinator.
  ASSERT_TRUE(run_until(
      [&] { return RouteStorePeer::subscriber_count(*store) == 2u && demand->ensures == 2; }));
  // The replacement and absent-route waits last only 50 ms, so they start
  // last and are cancelled as soon as both have subscribed, before the
  // context runs again: a timer can only fire while the context runs, so a
  // stalled machine cannot let either wait expire first.
  std::string rid = "r";
  auto current = resolver.resolve_now("present", 8080, AccessKind::Direct, rid);
  // Checks two levels: that the lookup gave an outcome at all, and that this outcome is a handle
  // and not an error.
  ASSERT_TRUE(current && *current);
  auto s4 = start(resolver.replacement(**current), replacing);
  auto s1 = start(resolver.resolve("absent", 8080, AccessKind::Direct, "r"), absent);
  ioc.restart();
  // The target of 4 is the two wakes already waiting plus the replacement and the absent-route
  // wait just started.
  for (int i = 0; i < 1000 && RouteStorePeer::subscriber_count(*store) < 4u; ++i) ioc.poll_one();
  ASSERT_EQ(RouteStorePeer::subscriber_count(*store), 4u);
  for (auto& s : {s1, s2, s3, s4}) s->emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return absent && waking && undated && replacing; }));

  for (auto* r : {&absent, &waking, &undated, &replacing}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->error().text, resolve_text::kAbandoned);
  }
  EXPECT_EQ(demand->describes, 0) << "a cancelled absent-route wait does not go on to describe";
  EXPECT_EQ(RouteStorePeer::subscriber_count(*store), 0u);
  EXPECT_EQ(IngressRouteResolverPeer::wakes_in_progress(resolver), 0u);

  // The wake without a deadline waited under one 300 seconds ahead.
  auto ensured = demand->ensured();
  ASSERT_EQ(ensured.size(), 2u);
  for (const auto& h : ensured) {
    ASSERT_TRUE(h.deadline);
    // e1 came with its own 60 s deadline, so only e2 shows the default.
    if (h.target.instance_id != "e2") continue;
    const auto ahead = h.deadline->instant() - Clock::now();
    // The instant was fixed earlier in the test, so less than 300 s can remain by now; the lower
    // bound leaves 10 s for the time spent since then.
    EXPECT_GT(ahead, 290s);
    EXPECT_LE(ahead, 300s);
  }
}

// ---------------------------------------------------------------------------

TEST_F(ResolverTest, ManyConcurrentWakesAcrossThreads) {
  // Two hundred wakes share four pool threads, so store changes, subscriptions and wake counting
  // overlap across threads.
  constexpr int kEnvs = 200;
  std::vector<RouteInfo> routes;
  for (int i = 0; i < kEnvs; ++i)
    routes.push_back(running_route("w" + std::to_string(i), "10.0.0.1"));
  make_ready(routes);
  // Every environment restarts as runtime "-2".
  struct Restarting : FakeDemand {
    asio::awaitable<Resolved<std::string>> ensure_running(RouteHandle h) override {
      // The runtime is derived from the handle, so "w7" gives "w7-2" and each wake waits for its
      // own runtime. A single scripted answer could not do that.
      Resolved<std::string> runtime = h.target.instance_id + "-2";
      co_return runtime;
    }
  };
  resolver.with_demand_resolver(std::make_shared<Restarting>());
  std::vector<std::future<Resolved<RouteHandle>>> pending;
  for (int i = 0; i < kEnvs; ++i) {
    auto h = described_handle("w" + std::to_string(i));
    h.deadline = ProcessingDeadline(Clock::now() + qor::testing::scaled(30s));
    pending.push_back(start(resolver.wake(h)));
  }
  // Publishing starts without waiting for subscriptions, so a new route may land before, during or
  // after its wake subscribes. The wake has to notice it in each of these orders.
  std::thread publisher([&] {
    for (int i = 0; i < kEnvs; ++i) {
      auto r = routes[i];
      r.runtime_id = r.instance_id + "-2";
      store->put(r);
      // Pauses after puts 0, 20, 40 and so on up to 180, ten times in all, to spread the changes
      // over the running wakes.
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  // Joined before the asserting loop, so a failed ASSERT cannot leave the test with a joinable
  // thread.
  publisher.join();
  for (int i = 0; i < kEnvs; ++i) {
    auto r = pending[i].get();
    ASSERT_TRUE(r) << i << " " << r.error().display();
    EXPECT_EQ(r->target.workload_id, "w" + std::to_string(i) + "-2");
  }
  EXPECT_EQ(IngressRouteResolverPeer::wakes_in_progress(resolver), 0u);
  // Polled, not read once, which gives the pool threads time to release their subscriptions.
  EXPECT_TRUE(eventually([&] { return RouteStorePeer::subscriber_count(*store) == 0; }));
}

TEST(ResolveError, DisplayAndDebugForms) {
  auto stopped = running_route("e", "10.0.0.1");
  // A negative code must come through both texts with its sign.
  stopped.code = -6;
  stopped.msg = "oom";
  stopped.err_code = 2;
  stopped.exit_code = 137;
  // The route's kind is what both texts print as type.
  stopped.kind = 1;
  struct Case {
    ResolveError error;
    const char* display;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {ResolveError::not_ready(), "route cache is not ready", "NotReady"},
      {ResolveError::not_found(), "environment route not found", "NotFound"},
      {ResolveError::environment_status(stopped),
       "environment instance is not connectable: code=-6, msg=oom, err_code=2, exit_code=137, "
       "type=1",
       "EnvironmentStatus { code: -6, msg: \"oom\", err_code: 2, exit_code: 137, type: 1 }"},
      {ResolveError::missing_endpoint(), "route does not contain a complete gateway endpoint",
       "MissingEndpoint"},
      {ResolveError::unavailable("x"), "route point-get is temporarily unavailable: x",
       "Unavailable(\"x\")"},
      {ResolveError::resuming(),
       "environment readiness remains pending; business request was not forwarded", "Resuming"},
      {ResolveError::resume_rejected("no"), "environment cannot resume: no",
       "ResumeRejected(\"no\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace qor::ingress::routing
