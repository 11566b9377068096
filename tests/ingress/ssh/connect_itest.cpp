// The environment stream of an SSH terminal (`connect`) for an instance
// target whose environment is paused: the wake and the stream through a
// real HTTP/2 relay on loopback, and the outcomes when the tenant does not
// match, before the wake and after it.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/api/request.hpp"
#include "ingress/server/ingress.hpp"
#include "ingress/ssh/backend_terminal.hpp"
#include "testing/h2server/h2server.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/common/no_credentials.hpp"

namespace qor::ingress::ssh {
namespace {

namespace asio = boost::asio;
namespace h2s = qor::testing::h2server;
using namespace std::chrono_literals;
using ::qor::agent_api::request::RequestContext;
using routing::RouteHandle;

// The coordinator side: describes every environment as paused, of tenant
// "t1", and publishes `woken` a moment after it is asked to start it.
class Coordinator final : public routing::DemandResolver {
 public:
  std::shared_ptr<routing::RouteStore> store;
  routing::RouteInfo woken;
  std::atomic<int> ensures{0};

  asio::awaitable<routing::Resolved<RouteHandle>> describe(std::string key, std::uint16_t port,
                                                           config::AccessKind kind,
                                                           std::string request_id) override {
    RouteHandle h;
    h.relay_address = woken.relay_address;
    h.tenant_id = "t1";
    h.target.instance_id = key;
    h.target.request_id = request_id;
    h.target.target_port = port;
    h.target.target_ip = config::IpAddress::unspecified_v4();
    h.needs_wake = true;
    h.access_kind = kind;
    routing::Resolved<RouteHandle> out = h;
    co_return out;
  }
  asio::awaitable<routing::Resolved<std::string>> ensure_running(RouteHandle) override {
    ++ensures;
    asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    store->put(woken);
    routing::Resolved<std::string> out = woken.runtime_id;
    co_return out;
  }
};

// What `connect` gave, without the stream itself.
struct Outcome {
  bool opened = false;
  std::optional<Error> error;
};

asio::awaitable<Outcome> open(const SessionTarget& target, const server::Ingress& ingress) {
  RequestContext context(qor::testing::scaled(std::chrono::seconds(20)));
  auto stream = co_await connect(target, ChannelWriter(), ingress.streams(), nullptr, context);
  Outcome out;
  out.opened = stream.has_value();
  if (!stream) out.error = stream.error();
  co_return out;
}

TEST(SshConnect, APausedEnvironmentIsWokenAndItsTenantCheckedBeforeAndAfterTheWake) {
  struct Case {
    const char* name;
    const char* session_tenant;
    const char* woken_tenant;
    int ensures;                // wakes asked for
    std::size_t relay_streams;  // CONNECT streams the relay saw
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"the woken route of the session's tenant", "t1", "t1", 1, 1, std::nullopt},
      // The route was the session's when checked; the woken one is not: the
      // opening of the stream fails, no access decision is made here.
      {"the woken route of another tenant", "t1", "t2", 1, 0,
       Error::io("route authorization changed while opening the stream")},
      {"a route of another tenant before the wake", "t2", "t2", 0, 0, Error::forbidden()},
  };
  for (const auto& c : cases) {
    h2s::Server relay([](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::echo()}; });
    qor::testing::IoRunner runner{2};
    auto store = std::make_shared<routing::RouteStore>();
    store->replace(routing::RouteCache{});
    auto coordinator = std::make_shared<Coordinator>();
    coordinator->store = store;
    auto& woken = coordinator->woken;
    woken.instance_id = "env-a";
    woken.tenant_id = c.woken_tenant;
    woken.runtime_id = "rt-1";
    woken.relay_address = "127.0.0.1:" + std::to_string(relay.port());
    woken.runtime_ip = "127.0.0.1";
    woken.code = routing::kRouteRunning;
    woken.forwarded_ports = {{22, 0}};
    routing::IngressRouteResolver resolver(store);
    resolver.wait_for_absent_routes(true).with_demand_resolver(coordinator);
    config::H2PoolConfig pool;
    pool.initial_connections = 1;
    pool.handshake_timeout = 2s;
    auto connector = std::make_shared<relay::DataPlaneL4Connector>(runner.executor(), pool);
    auto ingress = std::make_shared<server::Ingress>(
        resolver, store,
        auth::IngressAuthenticator::with_verifier(std::make_shared<test_support::NoCredentials>()),
        50090, 8765, "127.0.0.1:1", std::vector<config::StaticRoute>{});
    ingress->with_connector(connector);

    SessionTarget target{InstanceTarget{"env-a", c.session_tenant, "session-1", 22}};
    const Outcome got = runner.run(open(target, *ingress));
    EXPECT_EQ(got.opened, !c.error.has_value()) << c.name;
    EXPECT_EQ(got.error.has_value(), c.error.has_value()) << c.name;
    if (got.error && c.error) {
      EXPECT_EQ(got.error->kind(), c.error->kind()) << c.name;
      EXPECT_EQ(got.error->display(), c.error->display()) << c.name;
    }
    EXPECT_EQ(coordinator->ensures.load(), c.ensures) << c.name;
    EXPECT_EQ(relay.requests().size(), c.relay_streams) << c.name;
    for (const auto& r : relay.requests()) {
      ASSERT_NE(r.find("x-qor-target-port"), nullptr);
      EXPECT_EQ(*r.find("x-qor-target-port"), "22") << c.name;
      EXPECT_EQ(*r.find("x-request-id"), "session-1") << c.name;
    }
    // The stream went with the outcome: nothing is left counted.
    EXPECT_TRUE(test_support::eventually([&] { return ingress->sessions().size() == 0; }))
        << c.name;
  }
}

}  // namespace
}  // namespace qor::ingress::ssh
