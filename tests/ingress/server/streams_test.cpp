// Opening environment streams through the ingress: registered sessions over
// a real HTTP/2 relay on loopback, route changes during and after an open,
// the retry on a replacement route and the wake-up of a paused environment
// under the request's deadline.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "ingress/server/ingress.hpp"
#include "testing/h2server/h2server.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/common/no_credentials.hpp"
#include "tests/ingress/routing/resolver_peer.hpp"
#include "tests/ingress/routing/route_store_peer.hpp"

namespace qor::ingress::server {
namespace {

namespace asio = boost::asio;
namespace h2s = qor::testing::h2server;
using namespace std::chrono_literals;
using pipeline::IngressOpenError;
using pipeline::StreamError;
using relay::ActivityClass;
using routing::ResolveError;
using routing::RouteHandle;
using Kind = StreamError::Kind;

using test_support::NoCredentials;

// The coordinator side: describes a paused environment and, when asked to
// start it, publishes its route after a pause (or never, for `never_runs`).
class Coordinator final : public routing::DemandResolver {
 public:
  // The fixture sets `store` and `running`, and a test sets `never_runs` before it opens anything,
  // so these need no lock.
  std::shared_ptr<routing::RouteStore> store;
  routing::RouteInfo running;
  bool never_runs = false;
  // Atomic because coroutines on the runner's threads increment it while the test thread reads it.
  std::atomic<int> ensures{0};

  // Does not look at the store: whatever key it is asked for comes back as paused. The tenant is
  // taken from `running`, which is what lets a test have a foreign tenant refused before any wake.
  asio::awaitable<routing::Resolved<RouteHandle>> describe(std::string key, std::uint16_t port,
                                                           config::AccessKind kind,
                                                           std::string request_id) override {
    RouteHandle h;
    h.relay_address = running.relay_address;
    h.tenant_id = running.tenant_id;
    h.target.instance_id = key;
    h.target.request_id = request_id;
    h.target.target_port = port;
    // A paused environment has no runtime address yet, so the handle carries the unspecified one.
    h.target.target_ip = config::IpAddress::unspecified_v4();
    h.needs_wake = true;
    h.access_kind = kind;
    routing::Resolved<RouteHandle> out = h;
    co_return out;
  }
  asio::awaitable<routing::Resolved<std::string>> ensure_running(RouteHandle) override {
    // Counted before anything can suspend or return, so a wake that never leads to a route counts
    // too.
    ++ensures;
    if (never_runs) {
      // Succeeds at once, but with a runtime whose route is never put in the store. The opener is
      // left waiting for that route until its deadline ends the wait.
      routing::Resolved<std::string> other = std::string("rt-never");
      co_return other;
    }
    // The delay makes the opener really wait for the wake. The route is put in the store before
    // the runtime id is returned, so a caller that has the id can already find the route.
    asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    store->put(running);
    routing::Resolved<std::string> out = running.runtime_id;
    co_return out;
  }
};

// Results without a default value travel through futures as optionals.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> op) {
  std::optional<T> out(co_await std::move(op));
  co_return out;
}

// Returns at once, which lets a test change routes while the operation is still running on the
// runner's threads.
template <class T>
std::future<std::optional<T>> start(qor::testing::IoRunner& runner, asio::awaitable<T> op) {
  return asio::co_spawn(runner.executor(), wrapped(std::move(op)), asio::use_future);
}

// Blocks the calling thread until the operation has finished, so call it from the test thread and
// not from a coroutine on the runner. The optional can be dereferenced unchecked because
// `wrapped()` always fills it; an exception thrown by the operation comes out of `get()`.
template <class T>
T run(qor::testing::IoRunner& runner, asio::awaitable<T> op) {
  return std::move(*start(runner, std::move(op)).get());
}

using test_support::eventually;

// Opens go from the resolver, which reads the store and falls back on the coordinator, through the
// connector to the relay. The members are built in the order of their declaration before the
// constructor body runs, so `route()` can already ask the relay for its port there.
class StreamsTest : public ::testing::Test {
 protected:
  StreamsTest() {
    store->replace(routing::RouteCache{});
    coordinator->store = store;
    // This is the route that a wake publishes, so a woken "env-a" always ends up on "rt-1".
    coordinator->running = route("env-a", "rt-1");
    routing::IngressRouteResolver resolver(store);
    // With the coordinator as demand resolver, an id that is not in the store resolves to a paused
    // handle instead of failing.
    resolver.wait_for_absent_routes(true).with_demand_resolver(coordinator);
    config::H2PoolConfig pool;
    // The metrics check in the first test expects exactly one physical connection.
    pool.initial_connections = 1;
    pool.handshake_timeout = 2s;
    connector = std::make_shared<relay::DataPlaneL4Connector>(runner.executor(), pool);
    ingress = std::make_shared<Ingress>(
        resolver, store,
        auth::IngressAuthenticator::with_verifier(std::make_shared<NoCredentials>()), 50090, 8765,
        "127.0.0.1:1", std::vector<config::StaticRoute>{});
    ingress->with_connector(connector);
  }

  // The runtime id also selects how the relay behaves, see its handler. An empty relay address
  // stands for the fixture's own relay, whose port is known only at run time.
  routing::RouteInfo route(const std::string& id, const std::string& runtime,
                           const std::string& relay_address = "") {
    routing::RouteInfo r;
    r.instance_id = id;
    r.tenant_id = "t1";
    r.runtime_id = runtime;
    r.relay_address = relay_address.empty() ? node() : relay_address;
    r.runtime_ip = "127.0.0.1";
    r.code = routing::kRouteRunning;
    r.forwarded_ports = {{8080, 0}};
    return r;
  }
  std::string node() const { return "127.0.0.1:" + std::to_string(relay.port()); }

  // Asks for port 8080, the one that `route()` forwards. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value; after a failure the test goes on with an empty
  // handle.
  RouteHandle resolved(const std::string& id) {
    auto h =
        run(runner, ingress->streams().resolve_route("", id, 8080, config::AccessKind::Direct));
    EXPECT_TRUE(h) << (h ? "" : h.error().display());
    return h ? *h : RouteHandle{};
  }

  // The relay: 503 for workload "rt-gone", 200 (delayed for "rt-slow"), then echo.
  h2s::Server relay{[](const h2s::RequestInfo& r) {
    // The runtime id of the route arrives in this header, so a test chooses the relay's answer by
    // the runtime it publishes. The dereference relies on every request carrying the header.
    const std::string workload = *r.find("x-qor-workload-id");
    if (workload == "rt-gone") return h2s::Script{h2s::Action::head({{":status", "503"}}, true)};
    // Connects to the real target instead of echoing; only the last test uses it.
    if (workload == "rt-tunnel") return h2s::Script{h2s::Action::tunnel()};
    if (workload == "rt-slow") return h2s::Script{h2s::Action::sleep(300ms), h2s::Action::echo()};
    return h2s::Script{h2s::Action::echo()};
  }};
  // Declared before the connector and the ingress, so it is destroyed after them and the executor
  // they were given outlives them. The relay, declared earlier still, goes last.
  qor::testing::IoRunner runner{2};
  std::shared_ptr<routing::RouteStore> store = std::make_shared<routing::RouteStore>();
  std::shared_ptr<Coordinator> coordinator = std::make_shared<Coordinator>();
  std::shared_ptr<relay::DataPlaneL4Connector> connector;
  std::shared_ptr<Ingress> ingress;
};

TEST_F(StreamsTest, OpenStreamsAreCountedSessionsAndEveryFailureLeavesNone) {
  store->put(route("env-a", "rt-1"));
  auto handle = resolved("env-a");
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(handle.target.request_id.size(), 36U);  // a fresh UUID for an empty id
  {
    auto s = run(runner, ingress->streams().open_current_stream(handle, ActivityClass::Active));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(ingress->sessions().size(), 1U);
    const auto page = ingress->metrics_page();
    EXPECT_NE(page.find("data_plane_ingress_h2_physical_connections 1\n"), std::string::npos)
        << page;
    std::string data = "ping";
    ASSERT_TRUE(run(runner, s->write_some(std::span<const char>(data))));
    // Only the sending side is closed; the echo can still be read afterwards.
    ASSERT_TRUE(run(runner, s->shutdown_write()));
    std::string buffer(16, '\0');
    auto n = run(runner, s->read_some(std::span<char>(buffer)));
    ASSERT_TRUE(n);
    EXPECT_EQ(buffer.substr(0, *n), "ping");
  }
  EXPECT_EQ(ingress->sessions().size(), 0U);

  // A closed stream stays a session until it is dropped; a stream assigned
  // over ends its own session and takes on the one moved into it; the
  // route cancellation flag closes when that session ends.
  std::shared_ptr<async::Event> cancel;
  {
    auto first = run(runner, ingress->streams().open_current_stream(handle, ActivityClass::Active));
    auto second =
        run(runner, ingress->streams().open_current_stream(handle, ActivityClass::Active));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(ingress->sessions().size(), 2U);
    first->close();
    EXPECT_FALSE(first->can_carry_more());
    EXPECT_EQ(ingress->sessions().size(), 2U);
    // Kept outside the block, so the flag can still be checked after the stream that handed it out
    // is gone.
    cancel = second->route_cancelled();
    ASSERT_NE(cancel, nullptr);
    *first = std::move(*second);
    // Two sessions became one: the old session of `first` ended, and that of `second` moved over
    // without being counted again. The emptied `second` has none left to end, so the block leaves
    // 0.
    EXPECT_EQ(ingress->sessions().size(), 1U);
    EXPECT_EQ(first->route_cancelled(), cancel);
    EXPECT_TRUE(first->can_carry_more());
    EXPECT_FALSE(cancel->closed());
  }
  EXPECT_EQ(ingress->sessions().size(), 0U);
  EXPECT_TRUE(cancel->closed());

  // The route moved between resolve and open.
  store->put(route("env-a", "rt-2"));
  // The handle still names "rt-1" while the store has "rt-2", so the open has to compare the two
  // and must not trust the handle.
  auto stale = run(runner, ingress->streams().open_current_stream(handle, ActivityClass::Active));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, Kind::NotConnected);
  EXPECT_EQ(stale.error().message, "route changed while opening the stream");
  EXPECT_EQ(ingress->sessions().size(), 0U);

  // The relay refuses.
  store->put(route("env-a", "rt-gone"));
  // Resolved anew, so that the handle agrees with the store and the request gets as far as the
  // relay. Its 503 then becomes `NotConnected`, the kind a moved route gives too.
  auto refused =
      run(runner, ingress->streams().open_current_stream(resolved("env-a"), ActivityClass::Active));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::NotConnected);
  EXPECT_EQ(ingress->sessions().size(), 0U);

  // Draining: refused before anything is counted; resolving too.
  ingress->start_drain();
  // This handle is also out of date, since the store now has "rt-gone". Getting the draining
  // message shows that draining is checked before the route.
  auto drained = run(runner, ingress->streams().open_current_stream(handle, ActivityClass::Active));
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().message, "Ingress is draining");
  auto no_route =
      run(runner, ingress->streams().resolve_route("r", "env-a", 8080, config::AccessKind::Direct));
  ASSERT_FALSE(no_route);
  EXPECT_EQ(no_route.error().display(), "Ingress is draining");
  EXPECT_EQ(ingress->sessions().size(), 0U);
}

TEST_F(StreamsTest, ARouteChangeCancelsTheSessionsOnTheOldRoute) {
  for (const char* runtime : {"rt-1", "rt-slow"}) {
    store->put(route("env-a", runtime));
    auto handle = resolved("env-a");
    // With "rt-slow" the change comes while the relay has not answered yet.
    auto opening =
        start(runner, ingress->streams().open_current_stream(handle, ActivityClass::Active));
    // The session is registered before the relay has answered; "rt-slow" holds its answer back for
    // 300 ms. Without this wait the change could come before there is a session to cancel.
    ASSERT_TRUE(eventually([&] { return ingress->sessions().size() == 1; }));
    // Applied directly, as no reconciler runs here. The store keeps the old route, so the
    // cancellation can come only from this call.
    ingress->apply_route_change(
        routing::RouteChange{"env-a", route("env-a", runtime), route("env-a", "rt-new")});
    // The open itself succeeds in both rounds, even when the change came before the relay's
    // answer. The caller learns of the change through the cancellation flag and through its next
    // read.
    auto s = std::move(*opening.get());
    ASSERT_TRUE(s) << runtime << ": " << s.error().message;
    auto waited =
        asio::co_spawn(runner.executor(), async::wait_for(s->route_cancelled()), asio::use_future);
    // A bounded wait, so a flag that never closes fails the test instead of hanging it.
    EXPECT_EQ(waited.wait_for(qor::testing::scaled(5s)), std::future_status::ready) << runtime;
    std::string buffer(16, '\0');
    auto n = run(runner, s->read_some(std::span<char>(buffer)));
    ASSERT_FALSE(n) << runtime;
    // An error and not a read of 0 bytes, so the caller can tell a cancelled route from a normal
    // end of the stream.
    EXPECT_EQ(n.error().kind, Kind::ConnectionAborted) << runtime;
    // Putting an error in place of the stream destroys it and ends its session. The next round
    // needs that, because it waits for a count of exactly 1.
    s = std::unexpected(StreamError{});
    EXPECT_EQ(ingress->sessions().size(), 0U) << runtime;
  }
}

TEST_F(StreamsTest, ReplacementRouteIsTriedOnceWithTheSameAuthorization) {
  store->put(route("env-a", "rt-gone"));
  auto handle = resolved("env-a");
  // The relay's 503 is worth a replacement; the replacement arrives in time.
  std::thread publisher([&] {
    // The delay lets the open start on "rt-gone" first, so that the new route arrives as a
    // replacement.
    std::this_thread::sleep_for(10ms);
    store->put(route("env-a", "rt-1"));
  });
  auto s = run(runner, ingress->streams().open_authorized_stream_with_activity(
                           handle, ActivityClass::Passive));
  publisher.join();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(ingress->sessions().size(), 1U);
  s = std::unexpected(StreamError{});

  // A replacement of another tenant is refused without a second open.
  store->put(route("env-a", "rt-gone"));
  handle = resolved("env-a");
  // The relay's list covers the whole test, so the check needs a starting point. One more request
  // is the attempt on "rt-gone"; the foreign replacement must add none.
  const auto requests_before = relay.requests().size();
  std::thread other_owner([&] {
    std::this_thread::sleep_for(10ms);
    auto r = route("env-a", "rt-1");
    // The tenant is the only thing wrong with this replacement: "rt-1" on the same relay opened
    // fine above.
    r.tenant_id = "t2";
    store->put(r);
  });
  auto refused = run(runner, ingress->streams().open_authorized_stream_with_activity(
                                 handle, ActivityClass::Passive));
  other_owner.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::PermissionDenied);
  EXPECT_EQ(refused.error().message, "route authorization changed while opening the stream");
  EXPECT_EQ(relay.requests().size(), requests_before + 1);

  // Kinds that no replacement can help are returned after one attempt.
  h2s::Server teapot([](const h2s::RequestInfo&) {
    return h2s::Script{h2s::Action::head({{":status", "429"}}, true)};
  });
  // Runtime "rt-1" would open on the fixture's relay; only the relay address leads to the server
  // that answers 429.
  store->put(route("env-a", "rt-1", "127.0.0.1:" + std::to_string(teapot.port())));
  auto limited = run(runner, ingress->streams().open_authorized_stream(resolved("env-a")));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, Kind::WouldBlock);
  EXPECT_EQ(teapot.requests().size(), 1U);

  // A passive stream never wakes a paused environment.
  auto paused = resolved("env-b");
  EXPECT_TRUE(paused.needs_wake);
  auto passive = run(runner, ingress->streams().open_authorized_stream_with_activity(
                                 paused, ActivityClass::Passive));
  ASSERT_FALSE(passive);
  EXPECT_EQ(passive.error().message, "passive watch cannot wake a environment");
  // The counter covers the whole test, so the replacement attempts above woke nothing either.
  EXPECT_EQ(coordinator->ensures.load(), 0);
  EXPECT_EQ(ingress->sessions().size(), 0U);
}

// The environment pauses while its stream is being opened: the relay refuses
// the old runtime, the route goes away, and what replaces it is the paused
// environment. An active open wakes it; a passive one fails as it was.
TEST_F(StreamsTest, AnEnvironmentThatPausesWhileOpeningIsWokenNotRefused) {
  // Passive has to come first: `ensures` is never reset, so the expected values 0 and then 1 hold
  // only in this order.
  for (const ActivityClass activity : {ActivityClass::Passive, ActivityClass::Active}) {
    const bool active = activity == ActivityClass::Active;
    store->put(route("env-a", "rt-gone"));
    auto handle = resolved("env-a");
    ASSERT_FALSE(handle.needs_wake);
    handle.deadline =
        routing::ProcessingDeadline(std::chrono::steady_clock::now() + qor::testing::scaled(10s));
    std::thread pauser([&] {
      std::this_thread::sleep_for(10ms);
      // With the route gone, the replacement lookup falls through to the coordinator, which
      // reports "env-a" as paused.
      store->remove("env-a");
    });
    auto s = run(runner, ingress->streams().open_authorized_stream_with_activity(handle, activity));
    pauser.join();
    if (active) {
      ASSERT_TRUE(s) << s.error().message;
      // The latest request names the runtime that the wake published, so the stream was opened on
      // the new route and not on the refused one.
      EXPECT_EQ(*relay.requests().back().find("x-qor-workload-id"), "rt-1");
      EXPECT_EQ(ingress->sessions().size(), 1U);
    } else {
      ASSERT_FALSE(s);
      // A passive open may not wake anything, so it ends with the kind that the relay's refusal
      // gives.
      EXPECT_EQ(s.error().kind, Kind::NotConnected) << s.error().message;
    }
    EXPECT_EQ(coordinator->ensures.load(), active ? 1 : 0);
    s = std::unexpected(StreamError{});
    EXPECT_EQ(ingress->sessions().size(), 0U);
  }
}

TEST_F(StreamsTest, PausedEnvironmentIsWokenWithinTheDeadline) {
  auto handle = resolved("env-a");  // not in the table: described as paused
  ASSERT_TRUE(handle.needs_wake);
  // Much longer than the coordinator's 200 ms pause, so the wake fits in; scaled for slow
  // machines.
  handle.deadline =
      routing::ProcessingDeadline(std::chrono::steady_clock::now() + qor::testing::scaled(10s));
  // The request's span goes with the handle through the wake to the relay.
  auto span = observability::trace::extract(
      std::string_view("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"), std::nullopt);
  ASSERT_TRUE(span);
  handle.trace = *span;

  // Another tenant is refused before anything is woken.
  auto foreign = run(runner, ingress->streams().open_resolved_stream(handle, "t2"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "tenant is not authorized for this workload");
  EXPECT_EQ(coordinator->ensures.load(), 0);

  auto s = run(runner, ingress->streams().open_resolved_stream(handle, "t1"));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(coordinator->ensures.load(), 1);
  EXPECT_EQ(relay.requests().back().find("x-qor-workload-id") != nullptr, true);
  EXPECT_EQ(*relay.requests().back().find("x-qor-workload-id"), "rt-1");
  // A named copy, because `traceparent` points into it and must stay valid for the checks below.
  const auto connect = relay.requests().back();
  const std::string* traceparent = connect.find("traceparent");
  ASSERT_NE(traceparent, nullptr);
  // Equal down to the parent id: the caller's span is passed on as it came, with no new span put
  // in between.
  EXPECT_EQ(*traceparent, "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  s = std::unexpected(IngressOpenError{});
  EXPECT_EQ(ingress->sessions().size(), 0U);
}

TEST_F(StreamsTest, PastTheDeadlineTheWakeFailsAndLeavesNothingBehind) {
  coordinator->never_runs = true;
  auto handle = resolved("env-a");
  // Not scaled, since this deadline is meant to pass: "rt-never" gets no route, so waiting longer
  // would change nothing.
  handle.deadline = routing::ProcessingDeadline(std::chrono::steady_clock::now() + 300ms);
  auto r = run(runner, ingress->streams().open_resolved_stream(handle, "t1"));
  ASSERT_FALSE(r);
  // The error is a variant. The pointer form of `get_if` gives null for another alternative, which
  // the next check reports with the error's text.
  const auto* resolve = std::get_if<ResolveError>(&r.error().error);
  ASSERT_NE(resolve, nullptr) << r.error().display();
  EXPECT_EQ(resolve->kind, ResolveError::Kind::Resuming);
  // The expired wait has to clean up after itself: the wake entry, the subscription to route
  // changes and the session must all be gone.
  EXPECT_EQ(routing::IngressRouteResolverPeer::wakes_in_progress(ingress->streams().resolver()),
            0U);
  EXPECT_EQ(routing::RouteStorePeer::subscriber_count(*store), 0U);
  EXPECT_EQ(ingress->sessions().size(), 0U);
  // The wait ended before there was a route to dial, so the relay saw no request.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(StreamsTest, TrafficReachesARealTargetBehindTheRelay) {
  // The environment's service: answers what it received once the client ended.
  asio::io_context target_io;
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so a connection
  // made before the thread reaches `accept()` waits in the queue.
  asio::ip::tcp::acceptor acceptor(target_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread service([&] {
    boost::system::error_code ec;
    auto socket = acceptor.accept(ec);
    if (ec) return;
    std::string got;
    // Returns only when the client's end of data arrives, so the answer depends on
    // `shutdown_write()` being carried through the relay to the target.
    asio::read(socket, asio::dynamic_buffer(got), ec);  // until the client's end
    asio::write(socket, asio::buffer("got:" + got), ec);
  });
  auto r = route("env-a", "rt-tunnel");
  // The route must forward the port that the system picked, which is also why `resolve_route()` is
  // called directly here: `resolved()` asks for 8080.
  r.forwarded_ports = {{port, 0}};
  store->put(r);
  auto handle = run(
      runner, ingress->streams().resolve_route("req-7", "env-a", port, config::AccessKind::Direct));
  ASSERT_TRUE(handle) << handle.error().display();
  // A request id given by the caller is kept; only an empty one is replaced.
  EXPECT_EQ(handle->target.request_id, "req-7");
  {
    auto s = run(runner, ingress->streams().open_resolved_stream(*handle, ""));
    ASSERT_TRUE(s) << s.error().display();
    std::string data = "hello";
    ASSERT_TRUE(run(runner, s->write_some(std::span<const char>(data))));
    ASSERT_TRUE(run(runner, s->shutdown_write()));
    std::string answer;
    std::string buffer(64, '\0');
    // The answer may arrive in several pieces, so they are collected until a read of 0 bytes marks
    // the end. The limit of 100 keeps a stream that never ends from looping forever.
    for (int i = 0; i < 100; ++i) {
      auto n = run(runner, s->read_some(std::span<char>(buffer)));
      ASSERT_TRUE(n) << n.error().message;
      if (*n == 0) break;
      answer.append(buffer.data(), *n);
    }
    EXPECT_EQ(answer, "got:hello");
  }
  service.join();
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));

  // Nobody listens on the target port any more: the relay refuses with 502.
  acceptor.close();
  auto refused = run(runner, ingress->streams().open_resolved_stream(*handle, ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Relay connection failed: node proxy rejected CONNECT: 502 Bad Gateway");
  EXPECT_EQ(ingress->sessions().size(), 0U);
}

}  // namespace
}  // namespace qor::ingress::server
