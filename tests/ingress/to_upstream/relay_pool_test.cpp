// Pooled backend connections over relay streams: a real HTTP/2 relay on
// loopback tunnels each stream to a real HTTP/1.1 server. An idle pooled
// connection stays a counted session; a route change of its environment and
// the drain forget it, and the metrics page shows the pool's counters.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <iterator>
#include <optional>
#include <thread>

#include "async/workers.hpp"
#include "ingress/server/ingress.hpp"
#include "ingress/to_upstream/backend_pool.hpp"
#include "testing/h2server/h2server.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/common/no_credentials.hpp"
#include "tests/ingress/to_upstream/backend.hpp"
#include "tests/ingress/to_upstream/pool_test_support.hpp"

namespace qor::ingress::to_upstream {
namespace {

namespace asio = boost::asio;
namespace h2s = qor::testing::h2server;
using testing::exchange;
using testing::on_strand;
using testing::Request;
using testing::ScriptedBackend;
using namespace std::chrono_literals;

using test_support::NoCredentials;

using test_support::eventually;

asio::awaitable<StreamResult<std::unique_ptr<ByteStream>>> open_relay(
    std::shared_ptr<server::Ingress> ingress, routing::RouteHandle route) {
  auto opened = co_await ingress->streams().open_authorized_stream(std::move(route));
  if (!opened) co_return StreamResult<std::unique_ptr<ByteStream>>(std::unexpected(opened.error()));
  co_return std::make_unique<services::IngressStream>(std::move(*opened));
}

class RelayPoolTest : public ::testing::Test {
 protected:
  RelayPoolTest() : RelayPoolTest(nullptr) {}
  // With `loops`: relay connections, their streams and the pool's idle
  // queues belong to those worker loops, as the ingress runs them.
  explicit RelayPoolTest(std::shared_ptr<async::Workers> loops) : workers(std::move(loops)) {
    if (workers) workers->start();
    store->replace(routing::RouteCache{});
    routing::IngressRouteResolver resolver(store);
    config::H2PoolConfig h2;
    h2.initial_connections = 1;
    h2.handshake_timeout = 2s;
    connector = std::make_shared<relay::DataPlaneL4Connector>(runner.executor(), h2, workers);
    ingress = std::make_shared<server::Ingress>(
        resolver, store,
        auth::IngressAuthenticator::with_verifier(std::make_shared<NoCredentials>()), 50090, 8765,
        "127.0.0.1:1", std::vector<config::StaticRoute>{});
    ingress->with_connector(connector);
    pool = BackendHttpPool::make(BackendHttpPoolConfig{}, runner.executor(), workers);
    ingress->with_backend_pool(to_upstream::pool_hooks(pool));
  }

  routing::RouteInfo route(const std::string& runtime) const {
    routing::RouteInfo r;
    r.instance_id = "env-a";
    r.tenant_id = "t1";
    r.runtime_id = runtime;
    r.relay_address = "127.0.0.1:" + std::to_string(relay.port());
    r.runtime_ip = "127.0.0.1";
    r.code = routing::kRouteRunning;
    r.forwarded_ports = {{backend.port(), 0}};
    return r;
  }

  // On worker loop `loop` when given, else on a strand of the test's runner.
  testing::Outcome send(const std::string& target, std::optional<std::size_t> loop = {}) {
    auto handle = runner.run(
        ingress->streams().resolve_route("", "env-a", backend.port(), config::AccessKind::Direct));
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().display());
    if (!handle) return {};
    BackendHttpPoolKey key;
    key.relay_address = handle->relay_address;
    key.instance_id = handle->target.instance_id;
    key.workload_id = handle->target.workload_id;
    key.ip = handle->target.target_ip;
    key.port = handle->target.target_port;
    auto self = ingress;
    auto route = *handle;
    BackendHttpPool::Opener open = [self, route] { return open_relay(self, route); };
    Request r;
    r.target = target;
    if (loop)
      return asio::co_spawn(workers->executor(*loop), exchange(pool, key, open, r),
                            asio::use_future)
          .get();
    return on_strand(runner, exchange(pool, key, open, r));
  }

  std::uint64_t metric(const std::string& name) const {
    const std::string page = ingress->metrics_page();
    const auto at = page.find("\n" + name + " ");
    if (at == std::string::npos) return UINT64_MAX;
    return std::stoull(page.substr(at + name.size() + 2));
  }

  // First: the loops outlive everything that runs on them.
  std::shared_ptr<async::Workers> workers;
  // When set, a second stream on the first relay connection is answered and
  // then the relay says GOAWAY (last stream id: that stream's).
  std::atomic<bool> goaway_on_second_stream{false};
  h2s::Server relay{[this](const h2s::RequestInfo& r) {
    if (goaway_on_second_stream.load() && r.connection == 1 && r.stream_id > 1)
      return h2s::Script{h2s::Action::head({{":status", "200"}}),
                         h2s::Action::goaway(0, r.stream_id), h2s::Action::hang()};
    return h2s::Script{h2s::Action::tunnel()};
  }};
  qor::testing::IoRunner runner{3};
  ScriptedBackend backend{runner.executor()};
  std::shared_ptr<routing::RouteStore> store = std::make_shared<routing::RouteStore>();
  std::shared_ptr<relay::DataPlaneL4Connector> connector;
  std::shared_ptr<server::Ingress> ingress;
  std::shared_ptr<BackendHttpPool> pool;
};

TEST_F(RelayPoolTest, PooledRelayConnectionsAreReusedAndForgottenOnRouteChangeAndDrain) {
  store->put(route("rt-1"));
  for (int i = 0; i < 3; ++i) {
    auto out = send("/ok");
    ASSERT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.body, "conn=1");
    EXPECT_EQ(out.reused, i > 0);
  }
  // The idle connection rides on a registered relay stream.
  EXPECT_EQ(ingress->sessions().size(), 1U);
  EXPECT_EQ(metric("data_plane_ingress_backend_http_opened_total"), 1U);
  EXPECT_EQ(metric("data_plane_ingress_backend_http_reused_total"), 2U);
  EXPECT_EQ(metric("data_plane_ingress_backend_http_idle_connections"), 1U);

  // The environment moves: its pooled connection is forgotten and closed.
  const auto moved = route("rt-2");
  store->put(moved);
  ingress->apply_route_change(routing::RouteChange{"env-a", route("rt-1"), moved});
  EXPECT_EQ(metric("data_plane_ingress_backend_http_idle_connections"), 0U);
  EXPECT_EQ(metric("data_plane_ingress_backend_http_discarded_total"), 1U);
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
  auto after = send("/ok");
  ASSERT_TRUE(after.sent) << after.error;
  EXPECT_FALSE(after.reused);
  EXPECT_EQ(after.body, "conn=2");

  // Draining clears the pool and ends the sessions its connections held.
  ingress->start_drain();
  EXPECT_EQ(metric("data_plane_ingress_backend_http_idle_connections"), 0U);
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
}

// The idle watch of a connection over a relay stream runs on the relay
// connection's strand: it still notices a backend that closes the idle
// connection, so the next request gets a new connection, not a dead one.
TEST_F(RelayPoolTest, AnIdleRelayConnectionTheBackendClosedIsNotHandedOut) {
  store->put(route("rt-1"));
  auto first = send("/hangup");
  ASSERT_TRUE(first.sent) << first.error;
  // The backend closes the idle connection after 50 ms.
  std::this_thread::sleep_for(qor::testing::scaled(1s));
  for (int i = 0; i < 3; ++i) {
    auto out = send("/ok");
    ASSERT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.body, "conn=2");
    EXPECT_EQ(out.reused, i > 0);
  }
  EXPECT_EQ(metric("data_plane_ingress_backend_http_opened_total"), 2U);
  EXPECT_EQ(metric("data_plane_ingress_backend_http_discarded_total"), 1U);
}

// The relay starts closing the connection an idle pooled stream rides on:
// the stream still works (it is below the GOAWAY's last stream id), but
// reusing it would keep the relay connection busy past its graceful close.
// The next request takes a new stream on a new relay connection instead.
TEST_F(RelayPoolTest, AnIdleConnectionOnARelayConnectionGoingAwayIsNotReused) {
  store->put(route("rt-1"));
  goaway_on_second_stream = true;
  auto first = send("/ok");
  ASSERT_TRUE(first.sent) << first.error;
  EXPECT_EQ(first.body, "conn=1");
  ASSERT_EQ(metric("data_plane_ingress_backend_http_idle_connections"), 1U);

  auto handle = runner.run(
      ingress->streams().resolve_route("", "env-a", backend.port(), config::AccessKind::Direct));
  ASSERT_TRUE(handle);
  auto other = runner.run(ingress->streams().open_authorized_stream(*handle));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(eventually([&] { return !other->can_carry_more(); }));

  for (int i = 0; i < 2; ++i) {
    auto out = send("/ok");
    ASSERT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.body, "conn=2");
    EXPECT_EQ(out.reused, i > 0);
  }
  EXPECT_EQ(relay.connections_accepted(), 2U);
  EXPECT_EQ(metric("data_plane_ingress_backend_http_opened_total"), 2U);
  EXPECT_EQ(metric("data_plane_ingress_backend_http_discarded_total"), 1U);
}

class RelayPoolOnLoopsTest : public RelayPoolTest {
 protected:
  RelayPoolOnLoopsTest() : RelayPoolTest(std::make_shared<async::Workers>(2)) {}
};

// A connection goes back to the idle queue of the loop its relay stream runs
// on; a request on the other loop, finding none of its own, borrows it
// rather than open a second connection while the first sits unused. Either
// way it returns home, and the first loop leases it again.
TEST_F(RelayPoolOnLoopsTest, ALoopWithNoIdleConnectionBorrowsAnotherLoopsRatherThanOpenOne) {
  store->put(route("rt-1"));
  const std::size_t loops[] = {0, 1, 1, 0};
  for (std::size_t i = 0; i < std::size(loops); ++i) {
    auto out = send("/ok", loops[i]);
    ASSERT_TRUE(out.sent) << "request " << i << ": " << out.error;
    EXPECT_EQ(out.body, "conn=1") << "request " << i;
    EXPECT_EQ(out.reused, i > 0) << "request " << i;
  }
  EXPECT_EQ(metric("data_plane_ingress_backend_http_opened_total"), 1U);
  EXPECT_EQ(metric("data_plane_ingress_backend_http_reused_total"), 3U);
  EXPECT_EQ(metric("data_plane_ingress_backend_http_idle_connections"), 1U);
}

}  // namespace
}  // namespace qor::ingress::to_upstream
