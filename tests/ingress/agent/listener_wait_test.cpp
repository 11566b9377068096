// Opening a stream to a selected service whose listener is not up yet: the
// relay refuses with 502 (connection refused at the service). Waiting for the
// listener tries again until it answers or the deadline ends; without
// waiting, the refusal is final once a re-selection was spent.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "ingress/agent/access.hpp"
#include "ingress/server/ingress.hpp"
#include "testing/h2server/h2server.hpp"
#include "testing/h2server/io_runner.hpp"
#include "tests/agent/api/request_peer.hpp"
#include "tests/ingress/common/no_credentials.hpp"

namespace qor::ingress::agent {
namespace {

namespace asio = boost::asio;
namespace h2s = qor::testing::h2server;
using namespace std::chrono_literals;

// co_spawn hands back a default-constructed result next to the exception when a coroutine throws,
// so its result type needs a default constructor. Wrapping T in an optional gives it one whatever
// T is.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> op) {
  std::optional<T> out(co_await std::move(op));
  co_return out;
}

// Runs the ingress and a scripted relay in one process. Member order matters: the counters come
// before the relay whose handler reads them, and the runner comes before the members built on its
// executor, so destruction in reverse order takes the users down first.
class ListenerWaitTest : public ::testing::Test {
 protected:
  ListenerWaitTest() {
    routing::RouteCache cache;
    store->replace(cache);
    routing::RouteInfo r;
    r.instance_id = "env-a";
    r.tenant_id = "t1";
    r.runtime_id = "rt-1";
    // The relay member is already constructed when this body runs, so its port is known and the
    // route leads to the scripted server.
    r.relay_address = "127.0.0.1:" + std::to_string(relay.port());
    r.runtime_ip = "127.0.0.1";
    r.code = routing::kRouteRunning;
    // Must include the port that selection() asks for.
    r.forwarded_ports = {{8080, 0}};
    store->put(r);
    routing::IngressRouteResolver resolver(store);
    config::H2PoolConfig pool;
    pool.initial_connections = 1;
    pool.handshake_timeout = 2s;
    ingress = std::make_shared<server::Ingress>(
        resolver, store,
        auth::IngressAuthenticator::with_verifier(std::make_shared<test_support::NoCredentials>()),
        50090, 8765, "127.0.0.1:1", std::vector<config::StaticRoute>{});
    ingress->with_connector(std::make_shared<relay::DataPlaneL4Connector>(runner.executor(), pool));
  }

  // A selection of env-a:8080 for tenant t1 whose one re-selection is spent.
  ServiceSelection selection(std::chrono::steady_clock::duration budget) {
    ServiceSelection s;
    s.scope = qor::agent::Scope{"t1", "coder", "1", "b1"};
    s.environment_id = "env-a";
    s.generation = "g1";
    // The deadline is absolute and starts here, not in connect(), so a selection used twice keeps
    // the same end time.
    s.context =
        std::make_shared<RequestContext>(agent_api::request::RequestContextPeer::context_until(
            std::chrono::steady_clock::now() + budget));
    s.port = 8080;
    // Keeps the connect path away from `managed`, which is built over a null pointer.
    s.retried = true;
    return s;
  }

  std::expected<services::IngressStream, ServiceAccessError> connect(ServiceSelection& s,
                                                                     bool wait) {
    // Blocks the test thread until the coroutine ends on the runner's threads, so passing `s` by
    // reference is sound and the test can read it afterwards.
    auto f =
        asio::co_spawn(runner.executor(),
                       wrapped(access::connect_service_inner(managed, ingress->streams(), s, wait)),
                       asio::use_future);
    // The optional is always filled here, because a throwing coroutine makes get() rethrow
    // instead.
    return std::move(*f.get());
  }

  // The first `refusals` CONNECTs are refused, then the service echoes.
  std::atomic<int> attempts{0};
  std::atomic<int> refusals{0};
  h2s::Server relay{[this](const h2s::RequestInfo&) {
    // fetch_add returns the count before this attempt: with refusals at 2, attempts 0 and 1 get
    // the 502 and attempt 2 reaches the echo.
    if (attempts.fetch_add(1) < refusals.load()) {
      return h2s::Script{h2s::Action::head({{":status", "502"}}, true)};
    }
    return h2s::Script{h2s::Action::echo()};
  }};
  qor::testing::IoRunner runner{2};
  std::shared_ptr<routing::RouteStore> store = std::make_shared<routing::RouteStore>();
  std::shared_ptr<server::Ingress> ingress;
  // Never asked: every selection here has spent its re-selection.
  ManagedService managed{nullptr, runner.executor()};
};

TEST_F(ListenerWaitTest, WaitingForTheListenerTriesAgainUntilItAnswers) {
  refusals = 2;
  auto s = selection(30s);
  auto stream = connect(s, true);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // Two refusals and the one that succeeded.
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(s.environment_id, "env-a");
}

TEST_F(ListenerWaitTest, WithoutWaitingTheRefusalIsFinal) {
  refusals = 1000;
  // A budget this long keeps the deadline from being what ends the call.
  auto s = selection(30s);
  auto refused = connect(s, false);
  ASSERT_FALSE(refused.has_value());
  // The refusal is nested, a StreamError inside an IngressOpenError, whereas running out of time
  // surfaces as an AgentError.
  const auto* open = std::get_if<pipeline::IngressOpenError>(&refused.error().error);
  ASSERT_NE(open, nullptr) << refused.error().display();
  const auto* relay_error = std::get_if<pipeline::StreamError>(&open->error);
  ASSERT_NE(relay_error, nullptr) << open->display();
  EXPECT_EQ(relay_error->kind, pipeline::StreamError::Kind::ConnectionRefused);
  EXPECT_EQ(attempts.load(), 1);
}

TEST_F(ListenerWaitTest, WaitingEndsWithTheDeadline) {
  refusals = 1000;
  auto s = selection(1500ms);
  auto late = connect(s, true);
  ASSERT_FALSE(late.has_value());
  const auto* error = std::get_if<AgentError>(&late.error().error);
  ASSERT_NE(error, nullptr) << late.error().display();
  EXPECT_EQ(*error, AgentError(AgentErrorKind::Unavailable, "read or request admission timed out"));
  // Only a lower bound, since the number of tries within 1.5 seconds depends on timing.
  EXPECT_GE(attempts.load(), 2);
  // Past the deadline nothing more is tried.
  const int tried = attempts.load();
  // Reuses `s`, whose deadline has passed. The different message shows the call ended at the
  // deadline check, and the unchanged count shows that no CONNECT reached the relay.
  auto expired = connect(s, true);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(std::get<AgentError>(expired.error().error),
            AgentError(AgentErrorKind::Unavailable, "request deadline expired"));
  EXPECT_EQ(attempts.load(), tried);
}

}  // namespace
}  // namespace qor::ingress::agent
