// The session registry and the route reconciler: which sessions a route
// change cancels, counted once each, and a lagging reader closing them all.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "ingress/server/ingress.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::server {
namespace {

namespace asio = boost::asio;
using services::ActiveSession;

// Only fills the authenticator's need for a verifier: the tests add sessions and apply route
// changes directly, so no request is authenticated.
class RefuseAll final : public auth::CredentialVerifier {
 public:
  std::string describe() const override { return "refuse all"; }
  asio::awaitable<auth::AuthResult> verify(std::string) override {
    auth::AuthResult refused = std::unexpected(auth::AuthError::invalid_token("API key rejected"));
    co_return refused;
  }
};

// The defaults for `ip` and `relay` repeat the values that `session()` sets, so a route and a
// session given the same id and runtime agree on all three of runtime, relay and IP. A test that
// passes one other argument then differs in that one thing alone.
routing::RouteInfo route(const std::string& id, const std::string& runtime,
                         const std::string& ip = "10.0.0.1", const std::string& relay = "r:1") {
  routing::RouteInfo r;
  r.instance_id = id;
  r.tenant_id = "t";
  r.runtime_id = runtime;
  r.relay_address = relay;
  r.runtime_ip = ip;
  r.code = routing::kRouteRunning;
  return r;
}

// `workload_id` carries what the route calls `runtime_id`. The target is a parsed address here,
// while the route keeps its IP as text.
ActiveSession session(const std::string& id, const std::string& runtime) {
  ActiveSession s;
  s.instance_id = id;
  s.workload_id = runtime;
  s.relay_address = "r:1";
  s.target_ip = *config::IpAddress::parse("10.0.0.1");
  return s;
}

// No connector is set, so sessions enter the registry through `sessions().add()` without a stream
// behind them. `store` is declared before `ingress` because the initializer of `ingress` uses it.
class ReconcilerTest : public ::testing::Test {
 protected:
  std::shared_ptr<routing::RouteStore> store = std::make_shared<routing::RouteStore>();
  std::shared_ptr<Ingress> ingress = std::make_shared<Ingress>(
      routing::IngressRouteResolver(store), store,
      auth::IngressAuthenticator::with_verifier(std::make_shared<RefuseAll>()), 50090, 8765,
      "127.0.0.1:1", std::vector<config::StaticRoute>{});
};

TEST_F(ReconcilerTest, ChangesCancelOnlySessionsWhoseRouteMoved) {
  struct Case {
    const char* label;
    std::optional<routing::RouteInfo> current;
    bool cancels;
  };
  // Runtime, relay and IP stay those of the session, so an added forwarded port must not end it.
  auto ports_only = route("env-a", "rt-1");
  ports_only.forwarded_ports.push_back({8080, 1});
  auto paused = route("env-a", "rt-1");
  // Only the code differs from a running route here; the match on runtime, relay and IP must not
  // save the session.
  paused.code = 8;
  const std::vector<Case> cases = {
      {"other fields only", ports_only, false},
      {"new runtime", route("env-a", "rt-2"), true},
      {"other relay", route("env-a", "rt-1", "10.0.0.1", "r:2"), true},
      {"other IP", route("env-a", "rt-1", "10.0.0.2"), true},
      {"IP of the other family", route("env-a", "rt-1", "::ffff:10.0.0.1"), true},
      {"IP that does not parse", route("env-a", "rt-1", "ten"), true},
      {"not running", paused, true},
      {"deleted", std::nullopt, true},
  };
  // Both guards die at the end of a round. The size of 2 at the start of the next one therefore
  // also shows that dropping them removed their sessions, cancelled or not.
  for (const auto& c : cases) {
    auto a = ingress->sessions().add(session("env-a", "rt-1"));
    // Shares runtime, relay and IP with the first session and differs only in its id, so a count
    // of 1 instead of 2 shows that the change stays within "env-a".
    auto b = ingress->sessions().add(session("env-b", "rt-1"));
    EXPECT_EQ(ingress->sessions().size(), 2U);
    // The counter keeps growing over the rounds: seven of the eight cases cancel, so it ends at 7.
    // Each round has to compare with its own start.
    const auto before = ingress->sessions().forced_closes();
    ingress->apply_route_change(routing::RouteChange{"env-a", route("env-a", "rt-1"), c.current});
    EXPECT_EQ(ingress->sessions().forced_closes() - before, c.cancels ? 1U : 0U) << c.label;
    // The same change again cancels nothing more.
    ingress->apply_route_change(routing::RouteChange{"env-a", route("env-a", "rt-1"), c.current});
    EXPECT_EQ(ingress->sessions().forced_closes() - before, c.cancels ? 1U : 0U) << c.label;
  }
  EXPECT_EQ(ingress->sessions().size(), 0U);
}

// A session can end after its ingress is gone (a pooled connection freed
// last at shutdown): dropping it then must not reach into the freed ingress
// (a heap use after free, or a spin on a destroyed mutex, before the table
// was shared with the guards).
TEST_F(ReconcilerTest, ASessionThatOutlivesItsIngressEndsSafely) {
  // The optional allows the guard to be destroyed at a chosen point, after the ingress.
  auto outliving = std::make_optional(ingress->sessions().add(session("env-a", "rt-1")));
  std::weak_ptr<Ingress> watched = ingress;
  ingress.reset();
  // Proves that the fixture held the last reference. If something else kept the ingress alive, the
  // reset below would not exercise the case.
  ASSERT_TRUE(watched.expired());
  outliving.reset();
}

TEST_F(ReconcilerTest, ReconcilerFollowsTheStoreAndALaggingReaderClosesEverything) {
  asio::io_context io;
  // Keeps `run()` from returning while the context has nothing to do, which is the case until the
  // reconciler is spawned.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Subscribing before the puts makes the changes pile up in this reader; one subscribed later
  // would not have fallen behind.
  auto changes = ingress->streams().subscribe_route_changes();
  store->replace(routing::RouteCache{});
  store->put(route("env-a", "rt-1"));
  auto kept = ingress->sessions().add(session("env-b", "rt-1"));
  // This session matches the stored route exactly, and the "env-b" one has no route at all. Both
  // are closed all the same, because a reader that lost changes cannot tell which sessions are
  // still current.
  auto moved = ingress->sessions().add(session("env-a", "rt-1"));
  // More changes than the broadcast keeps, before the reconciler reads any.
  for (int i = 0; i < 1100; ++i) store->put(route("env-c", "rt-" + std::to_string(i + 1)));
  // Shared, so that the posted handler keeps the signal alive until it has emitted.
  auto stop = std::make_shared<asio::cancellation_signal>();
  auto done = asio::co_spawn(io, Ingress::run_route_reconciler(ingress, std::move(changes)),
                             asio::bind_cancellation_slot(stop->slot(), asio::use_future));
  // Polls every 5 ms, 2000 times before scaling, so about 10 seconds. The predicate is evaluated
  // once more after the loop, and that result is returned.
  auto eventually = [](auto pred) {
    for (int i = 0; i < qor::testing::scaled(2000) && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  };
  EXPECT_TRUE(eventually([&] { return ingress->sessions().forced_closes() == 2; }));

  // Added before its route is published, so the change from "rt-1" to "rt-2" meets a session that
  // is already on "rt-2". The two earlier sessions are counted already, so the step from 2 to 3 is
  // this one, ended by "rt-3".
  auto next = ingress->sessions().add(session("env-a", "rt-2"));
  store->put(route("env-a", "rt-2"));  // its own route arriving: still current
  store->put(route("env-a", "rt-3"));
  EXPECT_TRUE(eventually([&] { return ingress->sessions().forced_closes() == 3; }));
  // Emitted on the context's thread, where the reconciler runs, because a cancellation signal must
  // not be used from two threads at once.
  asio::post(io, [stop] { stop->emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(done.wait_for(qor::testing::scaled(std::chrono::seconds(30))),
            std::future_status::ready);
  // Must come before the join: with the work guard in place `run()` would not return and the join
  // would block forever.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace qor::ingress::server
