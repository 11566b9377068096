// The node-relay connection pool and CONNECT byte streams, against a real
// HTTP/2 relay peer on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "async/workers.hpp"
#include "ingress/relay/connect_stream.hpp"
#include "net/stream/prefixed.hpp"
#include "testing/certs/certs.hpp"
#include "testing/h2server/h2server.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/relay/h2_pool_peer.hpp"

namespace qor::ingress::relay {
namespace {

namespace asio = boost::asio;
namespace h2s = qor::testing::h2server;
using Kind = StreamError::Kind;
using namespace std::chrono_literals;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + qor::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

routing::ConnectTarget target(std::uint16_t port = 8080, const char* ip = "10.1.2.3") {
  routing::ConnectTarget t;
  t.instance_id = "env-1";
  t.workload_id = "rt-1";
  t.request_id = "req-1";
  t.target_port = port;
  t.target_ip = *config::IpAddress::parse(ip);
  return t;
}

H2PoolConfig pool_config(std::uint64_t initial = 1, std::uint64_t max = 1) {
  H2PoolConfig c;
  c.initial_connections = initial;
  c.max_connections = max;
  c.handshake_timeout = 1s;
  return c;
}

h2s::Script ok_then_hang() {
  return {h2s::Action::head({{":status", "200"}}), h2s::Action::hang()};
}

std::string node_of(const h2s::Server& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

class RelayTest : public ::testing::Test {
 protected:
  qor::testing::IoRunner runner{2};

  StreamResult<PooledStream> connect(H2ConnectionPool& pool, const std::string& node,
                                     routing::ConnectTarget t = target(),
                                     ActivityClass activity = ActivityClass::Active,
                                     std::optional<observability::trace::SpanContext> trace = {}) {
    return runner.run(pool.connect_with_activity(node, std::move(t), activity, std::move(trace)));
  }
  StreamResult<H2ConnectStream> open(DataPlaneL4Connector& connector, const std::string& node,
                                     std::shared_ptr<async::Event> cancel) {
    return runner.run(connector.connect_stream_with_activity(node, target(), ActivityClass::Active,
                                                             std::move(cancel)));
  }
  StreamResult<std::size_t> read(H2ConnectStream& s, std::string& out, std::size_t max = 65536) {
    std::string buffer(max, '\0');
    auto n = runner.run(s.read_some(std::span<char>(buffer)));
    if (n) out.append(buffer.data(), *n);
    return n;
  }
  std::string read_to_end(H2ConnectStream& s) {
    std::string out;
    for (int i = 0; i < 1000; ++i) {
      auto n = read(s, out);
      if (!n || *n == 0) break;
    }
    return out;
  }
};

TEST_F(RelayTest, ConnectCarriesTargetHeadersInOrderAndAnnouncesLargeWindows) {
  h2s::Server relay([](const h2s::RequestInfo&) { return ok_then_hang(); });
  auto pool = H2ConnectionPool::create(runner.executor(), pool_config(2, 4));
  observability::trace::SpanContext trace;
  trace.trace_id.fill(0x11);
  trace.span_id.fill(0x22);
  trace.flags = 1;
  {
    auto passive =
        connect(*pool, node_of(relay), target(9000, "fd00::1"), ActivityClass::Passive, trace);
    ASSERT_TRUE(passive) << passive.error().message;
    EXPECT_EQ(pool->active_streams(node_of(relay)), 1U);
    auto active = connect(*pool, node_of(relay), target(80));
    ASSERT_TRUE(active) << active.error().message;
    EXPECT_EQ(pool->active_streams(node_of(relay)), 2U);
  }
  EXPECT_EQ(pool->active_streams(node_of(relay)), 0U);
  // The first stream to a node opened both initial connections first.
  EXPECT_EQ(relay.connections_accepted(), 2U);
  EXPECT_EQ(pool->physical_connections(), 2U);

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].authority, node_of(relay));
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& h : requests[0].headers) seen.emplace_back(h.name, h.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"x-qor-instance-id", "env-1"},
      {"x-qor-workload-id", "rt-1"},
      {"x-qor-target-ip", "fd00::1"},
      {"x-qor-target-port", "9000"},
      {"x-request-id", "req-1"},
      {"x-qor-activity-class", "passive"},
      {"traceparent", "00-11111111111111111111111111111111-2222222222222222-01"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(requests[1].find("x-qor-activity-class"), nullptr);
  EXPECT_EQ(*requests[1].find("x-qor-target-port"), "80");

  auto flow = relay.client_flow_control();
  auto setting = [&](std::int32_t id) -> std::optional<std::uint32_t> {
    for (auto& [k, v] : flow.settings)
      if (k == id) return v;
    return std::nullopt;
  };
  EXPECT_EQ(setting(0x4), 4194304U);  // SETTINGS_INITIAL_WINDOW_SIZE
  EXPECT_EQ(setting(0x5), 65536U);    // SETTINGS_MAX_FRAME_SIZE
  ASSERT_FALSE(flow.connection_window_updates.empty());
  EXPECT_EQ(flow.connection_window_updates.front(), 33554432 - 65535);
}

TEST_F(RelayTest, RelayRefusalsMapToErrorKinds) {
  h2s::Server relay([](const h2s::RequestInfo& r) {
    return h2s::Script{h2s::Action::head({{":status", *r.find("x-qor-target-port")}}, true)};
  });
  auto pool = H2ConnectionPool::create(runner.executor(), pool_config());
  struct Case {
    std::uint16_t status;
    Kind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {401, Kind::PermissionDenied, "node proxy rejected CONNECT: 401 Unauthorized"},
      {403, Kind::PermissionDenied, "node proxy rejected CONNECT: 403 Forbidden"},
      {409, Kind::InvalidData, "node proxy rejected CONNECT: 409 Conflict"},
      {429, Kind::WouldBlock, "node proxy rejected CONNECT: 429 Too Many Requests"},
      {502, Kind::ConnectionRefused, "node proxy rejected CONNECT: 502 Bad Gateway"},
      {503, Kind::NotConnected, "node proxy rejected CONNECT: 503 Service Unavailable"},
      {504, Kind::TimedOut, "node proxy rejected CONNECT: 504 Gateway Timeout"},
      {418, Kind::Other, "node proxy rejected CONNECT: 418 I'm a teapot"},
  };
  for (const auto& c : cases) {
    auto r = connect(*pool, node_of(relay), target(c.status));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status;
    EXPECT_EQ(r.error().message, c.text);
  }
  // A refusal is final: one request per call, one connection throughout.
  EXPECT_EQ(relay.requests().size(), cases.size());
  EXPECT_EQ(relay.connections_accepted(), 1U);
  EXPECT_EQ(pool->active_streams(node_of(relay)), 0U);
}

TEST_F(RelayTest, ConnectionOpeningFailures) {
  h2s::Options silent;
  silent.silent = true;
  h2s::Server mute([](const h2s::RequestInfo&) { return ok_then_hang(); }, silent);
  h2s::Options hangs_up;
  hangs_up.close_on_ping = true;
  h2s::Server quitter([](const h2s::RequestInfo&) { return ok_then_hang(); }, hangs_up);
  std::uint16_t closed_port = 0;
  {
    h2s::Server gone([](const h2s::RequestInfo&) { return ok_then_hang(); });
    closed_port = gone.port();
  }
  auto tls_without_name = pool_config();
  tls_without_name.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  struct Case {
    const char* label;
    std::string node;
    H2PoolConfig config;
    Kind kind;
    std::string text;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"never speaks HTTP/2", node_of(mute), pool_config(), Kind::TimedOut,
       "node proxy handshake timed out"},
      {"closes before the PING ack", node_of(quitter), pool_config(), Kind::UnexpectedEof,
       "node proxy closed during H2 handshake"},
      {"nobody listening", "127.0.0.1:" + std::to_string(closed_port), pool_config(),
       Kind::ConnectionRefused, ""},
      {"no port", "127.0.0.1", pool_config(), Kind::InvalidInput, ""},
      {"TLS without a server name", node_of(mute), tls_without_name, Kind::InvalidInput,
       "node TLS server name is required"},
  };
  for (const auto& c : cases) {
    auto pool = H2ConnectionPool::create(runner.executor(), c.config);
    auto r = connect(*pool, c.node);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().kind, c.kind) << c.label << ": " << r.error().message;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message, c.text) << c.label;
    }
    EXPECT_EQ(pool->physical_connections(), 0U) << c.label;
    EXPECT_EQ(H2ConnectionPoolPeer::pooled_connections(*pool, c.node), 0U) << c.label;
  }
}

TEST_F(RelayTest, UnansweredKeepAliveClosesTheConnection) {
  h2s::Options one_ack;
  one_ack.ping_acks = 1;  // only the verifying PING
  h2s::Server relay([](const h2s::RequestInfo&) { return ok_then_hang(); }, one_ack);
  auto config = pool_config();
  config.keepalive_interval = 1s;
  config.keepalive_timeout = 1s;
  auto pool = H2ConnectionPool::create(runner.executor(), config);
  auto r = connect(*pool, node_of(relay));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(pool->physical_connections(), 1U);
  EXPECT_TRUE(eventually([&] { return pool->physical_connections() == 0; }));
  // The stream on it failed with the connection.
  std::string sink(16, '\0');
  EXPECT_FALSE(runner.run(r->stream.read_some(std::span<char>(sink))));
}

TEST_F(RelayTest, GrowsToTheMaximumThenSharesWithOneStreamPerConnection) {
  h2s::Options one;
  one.max_concurrent_streams = 1;
  h2s::Server relay([](const h2s::RequestInfo&) { return ok_then_hang(); }, one);
  auto pool = H2ConnectionPool::create(runner.executor(), pool_config(1, 2));
  auto a = connect(*pool, node_of(relay));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(relay.connections_accepted(), 1U);
  auto b = connect(*pool, node_of(relay));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(relay.connections_accepted(), 2U);
  EXPECT_EQ(H2ConnectionPoolPeer::pooled_connections(*pool, node_of(relay)), 2U);
  // At the maximum: the third waits for a slot on a pooled connection.
  auto third = asio::co_spawn(
      runner.executor(),
      pool->connect_with_activity(node_of(relay), target(), ActivityClass::Active, {}),
      asio::use_future);
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  a->stream.reset();
  b->stream.reset();
  ASSERT_EQ(third.wait_for(qor::testing::scaled(10s)), std::future_status::ready);
  auto c = third.get();
  EXPECT_TRUE(c) << c.error().message;
  EXPECT_EQ(relay.connections_accepted(), 2U);
}

TEST_F(RelayTest, DeadConnectionIsInvalidatedAndRetriedOnce) {
  h2s::Server relay([](const h2s::RequestInfo& r) {
    if (r.connection == 1)
      return h2s::Script{h2s::Action::head({{":status", "200"}}),
                         h2s::Action::goaway(0, r.stream_id), h2s::Action::hang()};
    return ok_then_hang();
  });
  auto pool = H2ConnectionPool::create(runner.executor(), pool_config());
  auto first = connect(*pool, node_of(relay));
  ASSERT_TRUE(first) << first.error().message;
  // The relay said GOAWAY on the only connection: the next stream meets it,
  // empties the node and succeeds on a fresh connection.
  auto second = connect(*pool, node_of(relay));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(relay.connections_accepted(), 2U);
  EXPECT_EQ(H2ConnectionPoolPeer::pooled_connections(*pool, node_of(relay)), 1U);
}

// Only a stream the relay never processed is opened once more: one it
// refused (REFUSED_STREAM). One it processed and then failed (a reset with
// another code, or a GOAWAY whose last stream id covers it, then the end
// of the connection) may have reached its target, so the open fails and
// the relay sees the request once: a forwarded POST never runs twice.
TEST_F(RelayTest, OnlyAStreamTheRelayNeverProcessedIsOpenedAgain) {
  const struct {
    const char* name;
    std::function<h2s::Script(const h2s::RequestInfo&)> first_answer;
    bool opened_again;
  } cases[] = {
      {"reset INTERNAL_ERROR after processing",
       [](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::reset(2)}; }, false},
      {"reset CANCEL after processing",
       [](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::reset(8)}; }, false},
      {"GOAWAY covering the stream, then the connection ends",
       [](const h2s::RequestInfo& r) {
         return h2s::Script{h2s::Action::goaway(0, r.stream_id), h2s::Action::close()};
       },
       false},
      {"GOAWAY with an error covering the stream, then the connection ends",
       [](const h2s::RequestInfo& r) {
         return h2s::Script{h2s::Action::goaway(2, r.stream_id), h2s::Action::close()};
       },
       false},
      {"refused", [](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::reset(7)}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    h2s::Server relay([&](const h2s::RequestInfo& r) {
      if (seen.fetch_add(1) == 0) return c.first_answer(r);
      return ok_then_hang();
    });
    auto pool = H2ConnectionPool::create(runner.executor(), pool_config(1, 2));
    auto got = connect(*pool, node_of(relay));
    EXPECT_EQ(got.has_value(), c.opened_again) << (got ? "" : got.error().message);
    EXPECT_EQ(relay.requests().size(), c.opened_again ? 2u : 1u);
    EXPECT_EQ(seen.load(), c.opened_again ? 2 : 1);
  }
}

// Two pooled connections at the relay's limit of one stream each; a third
// stream waits for a slot on the first when that connection goes away
// (GOAWAY naming only the stream it carries). The wait fails, which drops
// the node's pooled connections, the one still working included, and the
// stream is opened on fresh ones. The streams already open keep their
// connections.
TEST_F(RelayTest, GoawayInTheReadinessWaitDropsEveryPooledConnectionOfTheNode) {
  h2s::Options one;
  one.max_concurrent_streams = 1;
  h2s::Server relay(
      [](const h2s::RequestInfo& r) {
        // The GOAWAY comes well after the third stream has begun to wait.
        if (r.connection == 1)
          return h2s::Script{h2s::Action::head({{":status", "200"}}), h2s::Action::sleep(2s),
                             h2s::Action::goaway(0, r.stream_id), h2s::Action::hang()};
        return ok_then_hang();
      },
      one);
  auto pool = H2ConnectionPool::create(runner.executor(), pool_config(2, 2));
  const std::string node = node_of(relay);
  auto a = connect(*pool, node);
  ASSERT_TRUE(a) << a.error().message;
  auto b = connect(*pool, node);
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_EQ(relay.connections_accepted(), 2U);
  ASSERT_TRUE(a->stream.connection_open());

  auto c = connect(*pool, node);
  ASSERT_TRUE(c) << c.error().message;
  // Both old connections left the pool: two fresh ones were opened.
  EXPECT_EQ(relay.connections_accepted(), 4U);
  EXPECT_EQ(H2ConnectionPoolPeer::pooled_connections(*pool, node), 2U);
  // The relay saw the waiting stream once, on one of the fresh connections.
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].connection, 1U);
  EXPECT_EQ(requests[1].connection, 2U);
  EXPECT_GE(requests[2].connection, 3U);
  // The streams on the dropped connections go on: none was reset.
  EXPECT_EQ(pool->active_streams(node), 3U);
  EXPECT_TRUE(relay.client_resets().empty());
}

// The relay says GOAWAY(last-stream-id = N) while streams above N wait for
// their answers: those are sent once more on a fresh connection and
// succeed; the streams up to N are never repeated and keep carrying bytes;
// no new stream goes to the connection that is going away.
TEST_F(RelayTest, GoawayRetriesTheUnprocessedStreamsOnAFreshConnection) {
  constexpr std::int32_t kLast = 9;  // the fifth stream of the first connection
  h2s::Server relay([](const h2s::RequestInfo& r) {
    if (r.connection == 1 && r.stream_id > kLast) {
      // The third stream above N brings the GOAWAY; none above N is answered.
      if (r.stream_id == kLast + 6)
        return h2s::Script{h2s::Action::goaway(0, kLast), h2s::Action::hang()};
      return h2s::Script{h2s::Action::hang()};
    }
    return h2s::Script{h2s::Action::echo()};
  });
  DataPlaneL4Connector connector(runner.executor(), pool_config());
  auto open_as = [&](const std::string& request_id) {
    auto t = target();
    t.request_id = request_id;
    return connector.connect_stream_with_activity(node_of(relay), std::move(t),
                                                  ActivityClass::Active, nullptr);
  };
  std::vector<H2ConnectStream> before;
  for (int i = 0; i < 5; ++i) {
    auto s = runner.run(open_as("before-" + std::to_string(i)));
    ASSERT_TRUE(s) << s.error().message;
    before.push_back(std::move(*s));
  }
  ASSERT_TRUE(before.back().can_carry_more());
  // Three at once: they land above N, the last brings the GOAWAY.
  std::vector<std::future<StreamResult<H2ConnectStream>>> racing;
  for (int i = 0; i < 3; ++i)
    racing.push_back(
        asio::co_spawn(runner.executor(), open_as("above-" + std::to_string(i)), asio::use_future));
  std::vector<H2ConnectStream> above;
  for (auto& f : racing) {
    ASSERT_EQ(f.wait_for(qor::testing::scaled(20s)), std::future_status::ready);
    auto s = f.get();
    ASSERT_TRUE(s) << s.error().message;
    above.push_back(std::move(*s));
  }
  // The streams the relay processed go on over the old connection.
  EXPECT_FALSE(before.front().can_carry_more());
  for (auto& s : before) {
    ASSERT_TRUE(runner.run(s.write_all(std::span<const char>("after", 5))));
    ASSERT_TRUE(runner.run(s.shutdown_write()));
    EXPECT_EQ(read_to_end(s), "after");
  }
  // New streams, and the retried ones, run on the fresh connection.
  for (int i = 0; i < 5; ++i) {
    auto s = runner.run(open_as("after-" + std::to_string(i)));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(s->can_carry_more());
    above.push_back(std::move(*s));
  }
  for (auto& s : above) {
    ASSERT_TRUE(runner.run(s.write_all(std::span<const char>("echo", 4))));
    ASSERT_TRUE(runner.run(s.shutdown_write()));
    EXPECT_EQ(read_to_end(s), "echo");
  }
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::int32_t>>> seen;
  for (const auto& r : relay.requests())
    seen[*r.find("x-request-id")].emplace_back(r.connection, r.stream_id);
  for (int i = 0; i < 5; ++i) {
    const auto& once = seen["before-" + std::to_string(i)];
    ASSERT_EQ(once.size(), 1u) << "before-" << i;
    EXPECT_EQ(once[0].first, 1u);
    EXPECT_LE(once[0].second, kLast);
  }
  for (int i = 0; i < 3; ++i) {
    const auto& twice = seen["above-" + std::to_string(i)];
    ASSERT_EQ(twice.size(), 2u) << "above-" << i;
    EXPECT_EQ(twice[0].first, 1u);
    EXPECT_GT(twice[0].second, kLast);
    EXPECT_EQ(twice[1].first, 2u);
  }
  for (int i = 0; i < 5; ++i) {
    const auto& fresh = seen["after-" + std::to_string(i)];
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].first, 2u);
  }
  std::size_t on_old = 0;
  for (const auto& r : relay.requests()) on_old += r.connection == 1 ? 1 : 0;
  EXPECT_EQ(on_old, 8u);  // five below N, three above; nothing after the GOAWAY
  EXPECT_EQ(relay.connections_accepted(), 2u);
  before.clear();
  above.clear();
  EXPECT_TRUE(eventually([&] { return connector.pool().active_streams(node_of(relay)) == 0; }));
  EXPECT_TRUE(relay.client_resets().empty());
}

TEST_F(RelayTest, IdleNodesLoseTheirConnections) {
  h2s::Server relay([](const h2s::RequestInfo&) { return ok_then_hang(); });
  auto config = pool_config();
  config.idle_timeout = 1s;
  auto pool = H2ConnectionPool::create(runner.executor(), config);
  auto busy = connect(*pool, node_of(relay));
  ASSERT_TRUE(busy);
  std::this_thread::sleep_for(1200ms);
  H2ConnectionPoolPeer::prune_idle(*pool);
  EXPECT_EQ(H2ConnectionPoolPeer::pooled_connections(*pool, node_of(relay)),
            1U);  // a stream is open
  busy = std::unexpected(StreamError{});
  EXPECT_TRUE(eventually(
      [&] { return H2ConnectionPoolPeer::pooled_connections(*pool, node_of(relay)) == 0; }));
  EXPECT_TRUE(eventually([&] { return pool->physical_connections() == 0; }));
}

std::chrono::milliseconds scaled_ms(std::chrono::milliseconds bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(qor::testing::scaled(bound));
}

// A stop with no stream left drops every pooled connection and ends the
// pruning task and every driver within its bound; the pool opens nothing
// afterwards. Repeated, since a driver that misses the close of its
// connection leaves the pool's stop waiting only now and then.
TEST_F(RelayTest, StopClosesTheConnectionsAndEndsEveryTask) {
  h2s::Server relay([](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::echo()}; });
  const std::string node = node_of(relay);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto pool = H2ConnectionPool::create(runner.executor(), pool_config(2, 4));
    const auto accepted = relay.connections_accepted();
    {
      auto used = connect(*pool, node);
      ASSERT_TRUE(used) << used.error().message;
    }
    ASSERT_EQ(relay.connections_accepted(), accepted + 2);
    ASSERT_TRUE(eventually([&] { return pool->active_streams(node) == 0; }));
    // The pruning task and one driver per connection.
    EXPECT_EQ(H2ConnectionPoolPeer::running_tasks(*pool), 3U);

    EXPECT_EQ(runner.run(pool->stop_within(scaled_ms(10s))), 0U);
    EXPECT_EQ(H2ConnectionPoolPeer::running_tasks(*pool), 0U);
    EXPECT_EQ(pool->physical_connections(), 0U);
    EXPECT_EQ(H2ConnectionPoolPeer::pooled_connections(*pool, node), 0U);
    EXPECT_TRUE(eventually([&] { return relay.open_connections() == 0; }));

    auto late = connect(*pool, node);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Kind::NotConnected);
    EXPECT_EQ(late.error().message, "node relay pool stopped");
    EXPECT_EQ(relay.connections_accepted(), accepted + 2);
    EXPECT_EQ(H2ConnectionPoolPeer::running_tasks(*pool), 0U);
  }
}

// A stream still open holds its connection: the stop waits for it, and the
// connection closes as soon as the stream ends. One that outlasts the bound
// is counted, its driver given up on; the stream itself goes on to its end.
TEST_F(RelayTest, StopWaitsForTheLastStreamThenCountsWhatOutlastsItsBound) {
  h2s::Server relay([](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::echo()}; });
  const std::string node = node_of(relay);
  {
    DataPlaneL4Connector connector(runner.executor(), pool_config());
    auto s = open(connector, node, nullptr);
    ASSERT_TRUE(s) << s.error().message;
    auto stopping = asio::co_spawn(runner.executor(), connector.stop_pools_within(scaled_ms(20s)),
                                   asio::use_future);
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(relay.open_connections(), 1U);
    // The stream is not cut off by the stop: it still carries its bytes.
    const std::string data = "during the stop";
    ASSERT_TRUE(runner.run(s->write_all(std::span<const char>(data))));
    ASSERT_TRUE(runner.run(s->shutdown_write()));
    EXPECT_EQ(read_to_end(*s), data);
    { auto ended = std::move(*s); }
    ASSERT_EQ(stopping.wait_for(qor::testing::scaled(20s)), std::future_status::ready);
    EXPECT_EQ(stopping.get(), 0U);
    EXPECT_TRUE(eventually([&] { return relay.open_connections() == 0; }));
    EXPECT_TRUE(runner.run(connector.closes().join_within(scaled_ms(10s))));
  }
  {
    auto pool = H2ConnectionPool::create(runner.executor(), pool_config());
    auto held = connect(*pool, node);
    ASSERT_TRUE(held) << held.error().message;
    // The pruning task ends at once; the driver of the stream's connection
    // cannot.
    EXPECT_EQ(runner.run(pool->stop_within(scaled_ms(1s))), 1U);
    EXPECT_EQ(relay.open_connections(), 1U);
    held = std::unexpected(StreamError{});
    EXPECT_TRUE(eventually([&] { return relay.open_connections() == 0; }));
    EXPECT_TRUE(eventually([&] { return H2ConnectionPoolPeer::running_tasks(*pool) == 0; }));
  }
}

// With worker loops each loop's pool is stopped too: every connection of
// every loop closes.
TEST_F(RelayTest, StoppingTheConnectorStopsEveryLoopsPool) {
  h2s::Server relay([](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::echo()}; });
  auto workers = std::make_shared<async::Workers>(2);
  workers->start();
  DataPlaneL4Connector connector(runner.executor(), pool_config(), workers);
  for (std::size_t loop = 0; loop < 2; ++loop) {
    auto opened = asio::co_spawn(workers->executor(loop),
                                 connector.connect_stream_with_activity(
                                     node_of(relay), target(), ActivityClass::Active, nullptr),
                                 asio::use_future);
    ASSERT_EQ(opened.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
    auto stream = opened.get();
    ASSERT_TRUE(stream) << stream.error().message;
  }
  auto shared = open(connector, node_of(relay), nullptr);  // from a thread of no loop
  ASSERT_TRUE(shared) << shared.error().message;
  shared = std::unexpected(StreamError{});
  ASSERT_TRUE(runner.run(connector.closes().join_within(scaled_ms(10s))));
  EXPECT_EQ(connector.physical_connections(), 3U);
  EXPECT_EQ(runner.run(connector.stop_pools_within(scaled_ms(10s))), 0U);
  EXPECT_EQ(connector.physical_connections(), 0U);
  EXPECT_TRUE(eventually([&] { return relay.open_connections() == 0; }));
  EXPECT_TRUE(relay.client_resets().empty());
}

TEST_F(RelayTest, MutualTlsWithTheNodeAuthority) {
  qor::testing::TestPki pki;
  auto server_cert =
      pki.issue("relay.node.test", qor::testing::KeyFormat::Pkcs8, {"relay.node.test"});
  auto client_cert = pki.issue("ingress");
  h2s::Options tls;
  tls.certificate_file = server_cert.certificate;
  tls.private_key_file = server_cert.private_key;
  h2s::Server relay([](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::echo()}; }, tls);

  config::IngressConfig ingress;
  ingress.node_security_mode = config::IngressNodeSecurityMode::Mtls;
  ingress.node_tls_ca = pki.ca_certificate();
  ingress.node_tls_client_cert = client_cert.certificate;
  ingress.node_tls_client_key = client_cert.private_key;
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"relay.node.test", true},
                                                                          {"other.test", false}}) {
    ingress.node_tls_server_name = name;
    auto config = ingress.h2_pool_config();
    ASSERT_TRUE(config) << config.error().message;
    DataPlaneL4Connector connector(runner.executor(), *config);
    auto s = open(connector, node_of(relay), nullptr);
    ASSERT_EQ(s.has_value(), ok) << name;
    if (!ok) {
      EXPECT_EQ(s.error().kind, Kind::Other) << s.error().message;
      continue;
    }
    std::string data = "over TLS";
    EXPECT_TRUE(runner.run(s->write_some(std::span<const char>(data))));
    EXPECT_TRUE(runner.run(s->shutdown_write()));
    EXPECT_EQ(read_to_end(*s), data);
  }
}

// ---- CONNECT byte streams -------------------------------------------------

TEST_F(RelayTest, EchoRoundTripThenCleanCloseWithoutReset) {
  h2s::Server relay([](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::echo()}; });
  DataPlaneL4Connector connector(runner.executor(), pool_config());
  auto cancel = std::make_shared<async::Event>();
  {
    auto s = open(connector, node_of(relay), cancel);
    ASSERT_TRUE(s) << s.error().message;
    std::string empty_buffer;
    EXPECT_EQ(*runner.run(s->read_some(std::span<char>(empty_buffer))), 0U);
    EXPECT_EQ(*runner.run(s->write_some(std::span<const char>())), 0U);
    std::string data(200000, 'x');
    std::size_t sent = 0;
    while (sent < data.size()) {
      auto n = runner.run(s->write_some(std::span<const char>(data).subspan(sent)));
      ASSERT_TRUE(n) << n.error().message;
      sent += *n;
    }
    ASSERT_TRUE(runner.run(s->shutdown_write()));
    ASSERT_TRUE(runner.run(s->shutdown_write()));  // a second shut down sends nothing
    auto late = runner.run(s->write_some(std::span<const char>(data)));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Kind::BrokenPipe);
    EXPECT_EQ(late.error().message, "CONNECT send stream is closed");
    EXPECT_EQ(read_to_end(*s), data);
    std::string more;
    EXPECT_EQ(*read(*s, more), 0U);  // end of file again
  }
  cancel->close();  // the session ends after the stream: nothing to cancel
  EXPECT_TRUE(eventually([&] { return connector.pool().active_streams(node_of(relay)) == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(relay.client_resets().empty());
}

// With worker loops every loop has relay connections of its own: a stream
// opened on a loop runs on that loop, and a caller on any other thread still
// reaches it.
TEST_F(RelayTest, EachWorkerLoopGetsRelayConnectionsOfItsOwn) {
  h2s::Server relay([](const h2s::RequestInfo&) { return h2s::Script{h2s::Action::echo()}; });
  auto workers = std::make_shared<async::Workers>(2);
  workers->start();
  DataPlaneL4Connector connector(runner.executor(), pool_config(), workers);
  auto open_on = [&](std::size_t loop) {
    auto opened = asio::co_spawn(workers->executor(loop),
                                 connector.connect_stream_with_activity(
                                     node_of(relay), target(), ActivityClass::Active, nullptr),
                                 asio::use_future);
    if (opened.wait_for(qor::testing::scaled(60s)) != std::future_status::ready)
      throw std::runtime_error("no stream");
    return opened.get();
  };
  {
    auto first = open_on(0);
    auto second = open_on(1);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_TRUE(first->home());
    ASSERT_TRUE(second->home());
    EXPECT_EQ(*first->home(), workers->executor(0));
    EXPECT_EQ(*second->home(), workers->executor(1));
    EXPECT_EQ(connector.physical_connections(), 2U);
    EXPECT_EQ(connector.pool().physical_connections(), 0U);  // nobody came from elsewhere

    // Driven from the test's own threads, not the stream's loop.
    const std::string data = "across threads";
    ASSERT_TRUE(runner.run(first->write_all(std::span<const char>(data))));
    ASSERT_TRUE(runner.run(first->shutdown_write()));
    EXPECT_EQ(read_to_end(*first), data);
    // Driven on its own loop.
    auto echoed = asio::co_spawn(
        workers->executor(1),
        [](H2ConnectStream& s) -> asio::awaitable<std::string> {
          const std::string bytes = "on its loop";
          auto written = co_await s.write_all(std::span<const char>(bytes));
          if (!written) co_return "write failed";
          auto shut = co_await s.shutdown_write();
          if (!shut) co_return "shutdown failed";
          std::string out;
          for (;;) {
            char buffer[64];
            auto n = co_await s.read_some(std::span<char>(buffer));
            if (!n) co_return "read failed";
            if (*n == 0) break;
            out.append(buffer, *n);
          }
          co_return out;
        }(*second),
        asio::use_future);
    ASSERT_EQ(echoed.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
    EXPECT_EQ(echoed.get(), "on its loop");
  }
  EXPECT_TRUE(eventually([&] { return relay.client_resets().empty(); }));
}

// The node's connection counts are the ingress's, not each loop's: the
// loops' pools share the initial count and the maximum, so a node sees as
// many connections as with one pool.
TEST_F(RelayTest, WorkerLoopsShareTheNodesConnectionCounts) {
  h2s::Options one;
  one.max_concurrent_streams = 1;  // every further stream needs a connection
  h2s::Server relay([](const h2s::RequestInfo&) { return ok_then_hang(); }, one);
  auto workers = std::make_shared<async::Workers>(2);
  workers->start();
  DataPlaneL4Connector connector(runner.executor(), pool_config(2, 4), workers);
  std::vector<H2ConnectStream> held;
  auto open_on = [&](std::size_t loop) {
    auto opened = asio::co_spawn(workers->executor(loop),
                                 connector.connect_stream_with_activity(
                                     node_of(relay), target(), ActivityClass::Active, nullptr),
                                 asio::use_future);
    ASSERT_EQ(opened.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
    auto stream = opened.get();
    ASSERT_TRUE(stream) << stream.error().message;
    held.push_back(std::move(*stream));
  };
  // Warm-up: one connection per loop, two in all (the initial count).
  open_on(0);
  open_on(1);
  EXPECT_EQ(relay.connections_accepted(), 2U);
  // Growth: each loop up to its half of the maximum, four in all.
  open_on(0);
  open_on(1);
  EXPECT_EQ(relay.connections_accepted(), 4U);
  EXPECT_EQ(connector.physical_connections(), 4U);
  held.clear();
}

TEST_F(RelayTest, UnreadStreamStallsAtItsWindow) {
  h2s::Server relay([](const h2s::RequestInfo&) {
    return h2s::Script{h2s::Action::head({{":status", "200"}}),
                       h2s::Action::body(std::string(6 * 1024 * 1024, 'z')), h2s::Action::hang()};
  });
  DataPlaneL4Connector connector(runner.executor(), pool_config());
  auto s = open(connector, node_of(relay), nullptr);
  ASSERT_TRUE(s) << s.error().message;
  const std::uint64_t window = 4 * 1024 * 1024;
  ASSERT_TRUE(eventually([&] { return relay.body_bytes_sent() >= window; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.body_bytes_sent(), window);  // nothing beyond what nobody read
  // Credit goes back as bytes are read (the HTTP/2 layer batches it up to
  // half a window), so reading lets the relay go on.
  std::string got;
  while (got.size() < 3 * 1024 * 1024) ASSERT_TRUE(read(*s, got));
  EXPECT_TRUE(eventually([&] { return relay.body_bytes_sent() >= window + 1024 * 1024; }));
}

TEST_F(RelayTest, RouteCancellationFailsABlockedReadAndResetsTheStream) {
  h2s::Server relay([](const h2s::RequestInfo&) { return ok_then_hang(); });
  DataPlaneL4Connector connector(runner.executor(), pool_config());
  auto cancel = std::make_shared<async::Event>();
  auto s = open(connector, node_of(relay), cancel);
  ASSERT_TRUE(s) << s.error().message;
  std::string buffer(100, '\0');
  auto pending =
      asio::co_spawn(runner.executor(), s->read_some(std::span<char>(buffer)), asio::use_future);
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  cancel->set();
  ASSERT_EQ(pending.wait_for(qor::testing::scaled(10s)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::ConnectionAborted);
  EXPECT_EQ(r.error().message, "CONNECT stream cancelled by route change");
  auto w = runner.run(s->write_some(std::span<const char>(buffer)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Kind::ConnectionAborted);
  ASSERT_TRUE(relay.wait_for_resets(1, 10s));
  EXPECT_EQ(relay.client_resets().front().second, 8U);  // CANCEL
  *s = H2ConnectStream();
  EXPECT_TRUE(eventually([&] { return connector.pool().active_streams(node_of(relay)) == 0; }));
}

// A stream wrapped around a relay stream (as an upgraded connection's bytes
// read ahead are) still says what the relay stream says beside its bytes:
// its loop, its route cancellation, and that it carries nothing more once
// closed. A relay over the wrapper stops on the route's change.
TEST_F(RelayTest, WrappedStreamPassesOnHomeRouteCancellationAndReuse) {
  h2s::Server relay([](const h2s::RequestInfo&) { return ok_then_hang(); });
  DataPlaneL4Connector connector(runner.executor(), pool_config());
  auto cancel = std::make_shared<async::Event>();
  auto s = open(connector, node_of(relay), cancel);
  ASSERT_TRUE(s) << s.error().message;
  const auto home = s->home();
  ASSERT_TRUE(home);
  auto wrapped = std::make_unique<net::stream::PrefixedStream>(
      std::make_unique<H2ConnectStream>(std::move(*s)), "ahead");
  ASSERT_EQ(wrapped->route_cancelled(), cancel);
  ASSERT_TRUE(wrapped->home());
  EXPECT_TRUE(*wrapped->home() == *home);
  EXPECT_TRUE(wrapped->can_carry_more());

  std::string buffer(100, '\0');
  auto n = runner.run(wrapped->read_some(std::span<char>(buffer)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer.data(), *n), "ahead");
  auto route_seen = asio::co_spawn(runner.executor(), async::wait_for(wrapped->route_cancelled()),
                                   asio::use_future);
  auto pending = asio::co_spawn(runner.executor(), wrapped->read_some(std::span<char>(buffer)),
                                asio::use_future);
  EXPECT_EQ(route_seen.wait_for(200ms), std::future_status::timeout);
  cancel->set();
  ASSERT_EQ(route_seen.wait_for(qor::testing::scaled(10s)), std::future_status::ready);
  ASSERT_EQ(pending.wait_for(qor::testing::scaled(10s)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CONNECT stream cancelled by route change");
  wrapped->close();
  EXPECT_FALSE(wrapped->can_carry_more());
  ASSERT_TRUE(relay.wait_for_resets(1, 10s));
  wrapped.reset();
  EXPECT_TRUE(eventually([&] { return connector.pool().active_streams(node_of(relay)) == 0; }));
}

TEST_F(RelayTest, CloseBudgetEndsInReset) {
  struct Case {
    const char* label;
    h2s::Script script;
  };
  const std::vector<Case> cases = {
      {"relay keeps sending",
       {h2s::Action::head({{":status", "200"}}), h2s::Action::body(std::string(300000, 'q')),
        h2s::Action::hang()}},
      {"relay never ends", ok_then_hang()},
  };
  for (const auto& c : cases) {
    h2s::Server relay([&](const h2s::RequestInfo&) { return c.script; });
    DataPlaneL4Connector connector(runner.executor(), pool_config());
    auto s = open(connector, node_of(relay), nullptr);
    ASSERT_TRUE(s) << c.label;
    { auto dropped = std::move(*s); }
    ASSERT_TRUE(relay.wait_for_resets(1, 10s)) << c.label;
    EXPECT_EQ(relay.client_resets().front().second, 8U) << c.label;
    EXPECT_TRUE(eventually([&] { return connector.pool().active_streams(node_of(relay)) == 0; }))
        << c.label;
  }
}

TEST_F(RelayTest, SessionEndDoesNotCutACloseShortButARouteChangeDoes) {
  for (bool route_change : {false, true}) {
    h2s::Server relay([](const h2s::RequestInfo&) {
      return h2s::Script{h2s::Action::head({{":status", "200"}}), h2s::Action::sleep(400ms),
                         h2s::Action::body("tail", true)};
    });
    DataPlaneL4Connector connector(runner.executor(), pool_config());
    auto cancel = std::make_shared<async::Event>();
    auto s = open(connector, node_of(relay), cancel);
    ASSERT_TRUE(s);
    { auto dropped = std::move(*s); }
    if (route_change)
      cancel->set();
    else
      cancel->close();
    EXPECT_TRUE(eventually([&] { return connector.pool().active_streams(node_of(relay)) == 0; }));
    if (route_change) {
      EXPECT_TRUE(relay.wait_for_resets(1, 5s));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(relay.client_resets().empty());
    }
  }
}

// The connector owns the closes of the streams dropped from it: once a join
// of them returns, every dropped stream has ended cleanly and given back its
// place in the node's count. A stream dropped once the connector takes no
// more closes is reset at once.
TEST_F(RelayTest, TheConnectorJoinsTheClosesOfDroppedStreams) {
  h2s::Server relay([](const h2s::RequestInfo&) {
    return h2s::Script{h2s::Action::head({{":status", "200"}}), h2s::Action::sleep(300ms),
                       h2s::Action::body("tail", true)};
  });
  DataPlaneL4Connector connector(runner.executor(), pool_config());
  const std::string node = node_of(relay);
  constexpr std::size_t kStreams = 8;
  std::vector<H2ConnectStream> streams;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto s = open(connector, node, nullptr);
    ASSERT_TRUE(s) << s.error().message;
    streams.push_back(std::move(*s));
  }
  EXPECT_EQ(connector.pool().active_streams(node), kStreams);
  streams.clear();
  const auto bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(qor::testing::scaled(10s));
  EXPECT_TRUE(runner.run(connector.closes().join_within(bound)));
  EXPECT_EQ(connector.closes().size(), 0U);
  EXPECT_EQ(connector.pool().active_streams(node), 0U);
  EXPECT_TRUE(relay.client_resets().empty());

  auto late = open(connector, node, nullptr);
  ASSERT_TRUE(late) << late.error().message;
  connector.closes().cancel();
  { auto dropped = std::move(*late); }
  EXPECT_EQ(connector.closes().size(), 0U);
  EXPECT_EQ(connector.pool().active_streams(node), 0U);
  ASSERT_TRUE(relay.wait_for_resets(1, 10s));
  EXPECT_EQ(relay.client_resets().front().second, 8U);
}

}  // namespace
}  // namespace qor::ingress::relay
