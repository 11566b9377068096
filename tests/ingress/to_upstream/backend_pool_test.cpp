// The pooled backend client against a real HTTP/1.1 server on loopback:
// reuse, the close token, early body drop, saturation, an answer that comes
// before the upload ends, 101 answers, invalidation, stale and closed idle
// connections, and truncated bodies.

#include "ingress/to_upstream/backend_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "async/workers.hpp"
#include "ingress/to_upstream/hop_headers.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/common/no_credentials.hpp"
#include "tests/ingress/to_upstream/backend.hpp"
#include "tests/ingress/to_upstream/pool_test_support.hpp"

namespace qor::ingress::to_upstream {
namespace {

using testing::exchange;
using testing::on_strand;
using testing::Outcome;
using testing::Request;
using testing::ScriptedBackend;
using Kind = pipeline::BackendPoolError::Kind;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using test_support::eventually;

// Upgrades a pooled exchange and sends "ping" over the switched connection.
asio::awaitable<std::string> upgrade_and_ping(std::shared_ptr<BackendHttpPool> pool,
                                              BackendHttpPoolKey key,
                                              BackendHttpPool::Opener open) {
  Request r;
  r.target = "/upgrade?v=websocket";
  r.headers = {{"connection", "upgrade"}, {"upgrade", "websocket"}};
  testing::StringBody none("");
  auto sent = co_await pool->send_recoverable(key, open, testing::head_of(r), none);
  if (!sent) co_return std::string("not sent");
  if (sent->head().result_int() != 101) co_return std::string("no 101");
  auto upgraded = sent->take_upgrade();
  co_await sent->finish();
  if (!upgraded) co_return std::string("no upgrade");
  std::string ping = "ping";
  auto w = co_await upgraded->stream->write_all(std::span<const char>(ping));
  if (!w) co_return std::string("write failed");
  std::string echoed = upgraded->buffered;
  std::vector<char> buffer(64);
  while (echoed.size() < 4) {
    auto n = co_await upgraded->stream->read_some(std::span<char>(buffer));
    if (!n || *n == 0) break;
    echoed.append(buffer.data(), *n);
  }
  co_return echoed;
}

class BackendPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<BackendHttpPool> make(BackendHttpPoolConfig config = {}) {
    return BackendHttpPool::make(config, runner.executor());
  }
  BackendHttpPoolKey key(std::string instance = "env-a") const {
    BackendHttpPoolKey k;
    k.relay_address = "relay.test:9000";
    k.instance_id = std::move(instance);
    k.workload_id = "rt-1";
    k.ip = *config::IpAddress::parse("127.0.0.1");
    k.port = backend.port();
    return k;
  }
  BackendHttpPool::Opener opener(std::uint16_t port = 0) const {
    const std::string p = std::to_string(port == 0 ? backend.port() : port);
    return [p] {
      return net::stream::connect_tcp("127.0.0.1", p,
                                      qor::testing::scaled(std::chrono::milliseconds(2000)));
    };
  }
  Outcome send(const std::shared_ptr<BackendHttpPool>& pool, Request r,
               std::string instance = "env-a") {
    return on_strand(runner, exchange(pool, key(std::move(instance)), opener(), std::move(r)));
  }
  static Request get(std::string target) {
    Request r;
    r.target = std::move(target);
    return r;
  }
  // A pool of one slot per endpoint, taken by a "/slow" request (answered
  // 400 ms later) once that request's connection is open.
  struct HeldSlot {
    std::shared_ptr<BackendHttpPool> pool;
    std::future<Outcome> holder;
  };
  HeldSlot held_slot(std::chrono::milliseconds acquire_timeout) {
    BackendHttpPoolConfig config;
    config.max_connections_per_endpoint = 1;
    config.acquire_timeout = acquire_timeout;
    HeldSlot held{make(config), {}};
    const auto before = backend.connections();
    held.holder = std::async(std::launch::async,
                             [this, pool = held.pool] { return send(pool, get("/slow")); });
    EXPECT_TRUE(eventually([&] { return backend.connections() == before + 1; }));
    return held;
  }

  qor::testing::IoRunner runner{3};
  ScriptedBackend backend{runner.executor()};
};

TEST_F(BackendPoolTest, OneConnectionServesSequentialRequestsOfAnEndpoint) {
  auto pool = make();
  for (int i = 0; i < 3; ++i) {
    auto out = send(pool, get("/ok"));
    ASSERT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.status, 200U);
    EXPECT_EQ(out.body, "conn=1");
    EXPECT_EQ(out.reused, i > 0);
  }
  // A request with a body and one without a body (204) on the same connection.
  Request post = get("/ok");
  post.method = "POST";
  post.body = std::string(200000, 'u');
  auto posted = send(pool, post);
  ASSERT_TRUE(posted.sent) << posted.error;
  EXPECT_EQ(posted.body, "conn=1");
  auto none = send(pool, get("/nobody"));
  EXPECT_EQ(none.status, 204U);
  EXPECT_TRUE(none.reused);
  // A chunked upload is re-chunked on the way.
  Request chunked = get("/ok");
  chunked.method = "POST";
  chunked.chunked = true;
  chunked.body = std::string(70000, 'c');
  auto c = send(pool, chunked);
  ASSERT_TRUE(c.sent) << c.error;
  EXPECT_EQ(c.body, "conn=1");

  // A chunked head that also carries a Content-Length goes out framed by
  // its chunks only.
  Request both = get("/headers");
  both.method = "POST";
  both.chunked = true;
  both.headers = {{"content-length", "3"}};
  both.body = "twelve bytes";
  auto seen = send(pool, both);
  ASSERT_TRUE(seen.sent) << seen.error;
  EXPECT_EQ(seen.body.find("Content-Length"), std::string::npos) << seen.body;
  EXPECT_NE(seen.body.find("Transfer-Encoding: chunked"), std::string::npos) << seen.body;

  auto counters = pool->counters();
  EXPECT_EQ(counters.opened, 1U);
  EXPECT_EQ(counters.reused, 6U);
  EXPECT_EQ(counters.idle_connections, 1U);
  EXPECT_EQ(backend.connections(), 1);

  // Another environment on the same port is another endpoint.
  auto other = send(pool, get("/ok"), "env-b");
  EXPECT_EQ(other.body, "conn=2");
  EXPECT_EQ(pool->counters().idle_connections, 2U);
}

TEST_F(BackendPoolTest, ACloseTokenOnEitherSideKeepsTheConnectionOutOfThePool) {
  struct Case {
    std::string request_connection;  // empty: no header
    std::string response_connection;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"", "keep-alive", true},
      {"", "close", false},
      {"", "Close", false},
      {"", "keep-alive, CLOSE", false},
      {"", "keep-alive,close ", false},
      {"close", "keep-alive", false},
      {"Keep-Alive, cLoSe", "keep-alive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_connection + " / " + c.response_connection);
    auto pool = make();
    std::string v = c.response_connection;
    for (auto at = v.find(' '); at != std::string::npos; at = v.find(' ')) v.replace(at, 1, "%20");
    Request r = get("/close?v=" + v);
    if (!c.request_connection.empty()) r.headers = {{"connection", c.request_connection}};
    auto first = send(pool, r);
    ASSERT_TRUE(first.sent) << first.error;
    EXPECT_EQ(first.status, 200U);
    auto next = send(pool, get("/ok"));
    ASSERT_TRUE(next.sent) << next.error;
    EXPECT_EQ(next.reused, c.kept);
    const auto counters = pool->counters();
    EXPECT_EQ(counters.opened, c.kept ? 1U : 2U);
    EXPECT_EQ(counters.discarded, c.kept ? 0U : 1U);
  }
}

TEST_F(BackendPoolTest, ABodyLeftUnreadOrBrokenOffDropsTheConnection) {
  auto pool = make();
  Request big = get("/big");
  big.read_limit = 65536;
  auto partial = send(pool, big);
  ASSERT_TRUE(partial.sent);
  EXPECT_GE(partial.body.size(), 65536U);
  EXPECT_LT(partial.body.size(), 4194304U);
  EXPECT_EQ(pool->counters().discarded, 1U);
  EXPECT_EQ(pool->counters().idle_connections, 0U);

  // Read to its end, the same body keeps the connection.
  auto whole = send(pool, get("/big"));
  EXPECT_EQ(whole.body.size(), 4194304U);
  EXPECT_FALSE(whole.reused);
  EXPECT_EQ(pool->counters().idle_connections, 1U);

  // A body that breaks off is an error for its reader, and nothing returns.
  auto truncated = send(pool, get("/truncated"));
  ASSERT_TRUE(truncated.sent);
  EXPECT_TRUE(truncated.body_failed);
  EXPECT_EQ(truncated.body_error, net::stream::StreamError::Kind::UnexpectedEof);
  EXPECT_EQ(truncated.error, "connection closed before message completed");
  EXPECT_EQ(truncated.body, "0123456789");
  EXPECT_EQ(pool->counters().idle_connections, 0U);
  EXPECT_EQ(pool->counters().discarded, 2U);
  EXPECT_EQ(pool->counters().opened, 2U);
}

TEST_F(BackendPoolTest, ReleasesBeyondTheIdleLimitsCloseTheirConnections) {
  struct Case {
    std::size_t per_endpoint;
    std::size_t global;
    std::vector<std::string> instances;  // one leased connection each, released together
    std::uint64_t kept;
  };
  const std::vector<Case> cases = {
      {1, 1024, {"env-a", "env-a"}, 1},
      {2, 1024, {"env-a", "env-a"}, 2},
      {64, 1, {"env-a", "env-b"}, 1},
      {64, 2, {"env-a", "env-b", "env-c"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.per_endpoint << "/" << c.global << "/" << c.instances.size());
    BackendHttpPoolConfig config;
    config.max_idle_connections_per_endpoint = c.per_endpoint;
    config.max_idle_connections = c.global;
    auto pool = make(config);
    std::vector<std::future<Outcome>> running;
    for (const auto& instance : c.instances) {
      running.push_back(std::async(std::launch::async,
                                   [&, instance] { return send(pool, get("/slow"), instance); }));
    }
    for (auto& r : running) EXPECT_EQ(r.get().body, "slow");
    const auto counters = pool->counters();
    EXPECT_EQ(counters.opened, c.instances.size());
    EXPECT_EQ(counters.idle_connections, c.kept);
    EXPECT_EQ(counters.discarded, c.instances.size() - c.kept);
  }
}

TEST_F(BackendPoolTest, AFullEndpointWaitsForASlotThenFailsSaturatedWithTheRequestHandedBack) {
  auto [pool, slow] = held_slot(150ms);
  auto refused = send(pool, get("/ok"));
  EXPECT_FALSE(refused.sent);
  EXPECT_TRUE(refused.handed_back);
  EXPECT_EQ(refused.kind, Kind::Saturated);
  EXPECT_EQ(pool->counters().acquire_timeouts, 1U);
  EXPECT_EQ(slow.get().body, "slow");

  // A waiter gets the slot as soon as the leased connection is released.
  auto [patient, first] = held_slot(10s);
  auto queued = send(patient, get("/ok"));
  ASSERT_TRUE(queued.sent) << queued.error;
  EXPECT_TRUE(queued.reused);
  EXPECT_EQ(first.get().body, "slow");
  EXPECT_EQ(patient->counters().acquire_timeouts, 0U);
}

// A permit given back on a loop goes first to a waiter of that loop, but only
// within a few milliseconds of arrival order: a waiter on a loop that holds
// no permit of its own is not passed over for long.
TEST_F(BackendPoolTest, AFreedSlotGoesToAWaiterThatWaitedLongerOnAnotherLoop) {
  auto loops = std::make_shared<async::Workers>(2);
  loops->start();
  BackendHttpPoolConfig config;
  config.max_connections_per_endpoint = 1;
  config.acquire_timeout = 10s;
  auto pool = BackendHttpPool::make(config, runner.executor(), loops);
  std::atomic<int> answered{0};
  // Each exchange on the given loop; its place among the answers.
  auto on_loop = [&](std::size_t loop, std::string target) {
    return asio::co_spawn(
        loops->executor(loop),
        qor::testing::framed([&, target]() -> asio::awaitable<std::pair<Outcome, int>> {
          auto out = co_await exchange(pool, key(), opener(), get(target));
          std::pair<Outcome, int> done{out, ++answered};
          co_return done;
        }),
        asio::use_future);
  };
  auto holder = on_loop(0, "/slow");
  ASSERT_TRUE(eventually([&] { return backend.connections() == 1; }));
  auto elsewhere = on_loop(1, "/ok");
  // Far beyond the preference for the freeing loop's own waiters, and well
  // within the holder's 400 ms.
  std::this_thread::sleep_for(50ms);
  auto local = on_loop(0, "/ok");
  const auto [held, held_place] = holder.get();
  const auto [other, other_place] = elsewhere.get();
  const auto [own, own_place] = local.get();
  EXPECT_EQ(held.body, "slow");
  // One connection served all three.
  EXPECT_EQ(other.body, "conn=1");
  EXPECT_EQ(own.body, "conn=1");
  EXPECT_EQ(held_place, 1);
  EXPECT_EQ(other_place, 2);
  EXPECT_EQ(own_place, 3);
  EXPECT_EQ(pool->counters().acquire_timeouts, 0U);
}

// A request waiting for a slot on a loop that is shut down with it leaves
// the queue: the slot freed later is not handed to it (nor lost with it).
TEST_F(BackendPoolTest, AWaiterWhoseLoopIsGoneIsPassedOver) {
  auto [pool, holder] = held_slot(10s);
  {
    asio::io_context gone;
    asio::co_spawn(gone, exchange(pool, key(), opener(), get("/ok")), asio::detached);
    gone.run_for(50ms);
  }
  EXPECT_EQ(holder.get().body, "slow");
  auto after = send(pool, get("/ok"));
  EXPECT_TRUE(after.sent) << after.error;
  EXPECT_EQ(after.body, "conn=1");
}

TEST_F(BackendPoolTest, AnAnswerBeforeTheUploadEndsStopsTheUploadAndIsNotReused) {
  auto pool = make();
  Request upload = get("/early");
  upload.method = "POST";
  upload.body = "0123456789";
  upload.length = 100;  // 90 bytes never come
  upload.stall = true;
  auto out = send(pool, upload);
  ASSERT_TRUE(out.sent) << out.error;
  EXPECT_EQ(out.body, "early");
  auto counters = pool->counters();
  EXPECT_EQ(counters.idle_connections, 0U);
  EXPECT_EQ(counters.discarded, 1U);
  auto next = send(pool, get("/ok"));
  EXPECT_FALSE(next.reused);
  EXPECT_EQ(next.body, "conn=2");
}

TEST_F(BackendPoolTest, ABodyAtHandGoesWithItsHeadAndAShortOneFailsWithoutPooling) {
  auto pool = make();
  Request whole = get("/x/headers");
  whole.method = "POST";
  whole.body = std::string(3000, 'q');
  whole.body_at_hand = true;
  auto out = send(pool, whole);
  ASSERT_TRUE(out.sent) << out.error;
  EXPECT_EQ(out.status, 200U);
  EXPECT_NE(out.body.find("Content-Length: 3000"), std::string::npos) << out.body;
  // The backend read the body whole: the connection carries the next request.
  auto next = send(pool, get("/ok"));
  EXPECT_TRUE(next.reused);
  EXPECT_EQ(next.body, "conn=1");

  Request shorter = get("/ok");
  shorter.method = "POST";
  shorter.body = "0123";
  shorter.length = 10;
  shorter.body_at_hand = true;
  auto failed = send(pool, shorter);
  EXPECT_FALSE(failed.sent);
  EXPECT_FALSE(failed.handed_back);
  EXPECT_EQ(failed.error, "request body ended before its announced length");
  EXPECT_EQ(pool->counters().idle_connections, 0U);
  auto after = send(pool, get("/ok"));
  EXPECT_FALSE(after.reused);
  EXPECT_EQ(after.body, "conn=2");
}

TEST_F(BackendPoolTest, AnUnreadableContentLengthIsHandedBackAndFreesItsSlot) {
  BackendHttpPoolConfig config;
  config.max_connections_per_endpoint = 1;
  auto pool = make(config);
  // Not a number, a number with a tail, past 64 bits, empty.
  for (const char* length : {"abc", "12x", "99999999999999999999999", ""}) {
    Request r = get("/ok");
    r.method = "POST";
    r.headers = {{"content-length", length}};
    auto failed = send(pool, r);
    EXPECT_FALSE(failed.sent) << length;
    EXPECT_TRUE(failed.handed_back) << length;
    EXPECT_EQ(failed.kind, Kind::Http) << length;
    EXPECT_EQ(failed.error, "invalid request content-length") << length;
  }
  // The one slot was given back every time, and nothing broken was pooled.
  auto after = send(pool, get("/ok"));
  EXPECT_TRUE(after.sent) << after.error;
  EXPECT_EQ(after.status, 200U);
  EXPECT_EQ(pool->counters().idle_connections, 1U);
}

TEST_F(BackendPoolTest, AConnectionThatSwitchedProtocolsNeverReturnsToThePool) {
  auto pool = make();
  EXPECT_EQ(on_strand(runner, upgrade_and_ping(pool, key(), opener())), "ping");
  EXPECT_EQ(pool->counters().idle_connections, 0U);
  auto next = send(pool, get("/ok"));
  EXPECT_FALSE(next.reused);
  EXPECT_EQ(pool->counters().opened, 2U);
}

TEST_F(BackendPoolTest, InvalidationAndClearingForgetIdleConnections) {
  auto pool = make();
  ASSERT_TRUE(send(pool, get("/ok"), "env-a").sent);
  ASSERT_TRUE(send(pool, get("/ok"), "env-b").sent);
  EXPECT_EQ(pool->counters().idle_connections, 2U);
  // Each idle connection keeps one read pending; a forgotten one's read ends.
  EXPECT_EQ(pool->counters().watches, 2U);

  pool->invalidate_instance("env-a");
  EXPECT_EQ(pool->counters().idle_connections, 1U);
  EXPECT_EQ(pool->counters().discarded, 1U);
  EXPECT_TRUE(eventually([&] { return pool->counters().watches == 1U; }));
  EXPECT_FALSE(send(pool, get("/ok"), "env-a").reused);
  EXPECT_TRUE(send(pool, get("/ok"), "env-b").reused);

  // A connection leased while its endpoint is invalidated is closed at release.
  auto leased = std::async(std::launch::async, [&] { return send(pool, get("/slow"), "env-c"); });
  ASSERT_TRUE(eventually([&] { return backend.connections() == 4; }));
  pool->invalidate_instance("env-c");
  EXPECT_EQ(leased.get().body, "slow");
  EXPECT_FALSE(send(pool, get("/ok"), "env-c").reused);

  pool->clear();
  EXPECT_EQ(pool->counters().idle_connections, 0U);
  EXPECT_TRUE(eventually([&] { return pool->counters().watches == 0U; }));
  EXPECT_FALSE(send(pool, get("/ok"), "env-b").reused);
}

// A stop ends the idle reaper and closes the idle connections, whose
// pending reads end with them; a connection released after the stop is
// closed, never kept idle with a read nobody would wait for.
TEST_F(BackendPoolTest, StopEndsTheReaperAndTheIdleConnectionsWithTheirReads) {
  auto pool = make();
  ASSERT_TRUE(send(pool, get("/ok"), "env-a").sent);
  ASSERT_TRUE(send(pool, get("/ok"), "env-b").sent);
  ASSERT_EQ(pool->counters().watches, 2U);
  ASSERT_EQ(backend.open_connections(), 2);

  const auto bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(qor::testing::scaled(10s));
  EXPECT_EQ(runner.run(pool->stop_within(bound)), 0U);
  EXPECT_EQ(pool->counters().idle_connections, 0U);
  EXPECT_EQ(pool->counters().watches, 0U);
  EXPECT_TRUE(eventually([&] { return backend.open_connections() == 0; }));

  auto late = send(pool, get("/ok"), "env-c");
  ASSERT_TRUE(late.sent) << late.error;
  EXPECT_FALSE(late.reused);
  EXPECT_EQ(pool->counters().idle_connections, 0U);
  EXPECT_EQ(pool->counters().watches, 0U);
  EXPECT_TRUE(eventually([&] { return backend.open_connections() == 0; }));
  // A second stop finds nothing left.
  EXPECT_EQ(runner.run(pool->stop_within(bound)), 0U);
}

TEST_F(BackendPoolTest, StaleAndPeerClosedIdleConnectionsAreNotHandedOut) {
  BackendHttpPoolConfig config;
  config.idle_timeout = 150ms;
  auto pool = make(config);
  ASSERT_TRUE(send(pool, get("/ok")).sent);
  std::this_thread::sleep_for(400ms);
  auto after = send(pool, get("/ok"));
  ASSERT_TRUE(after.sent) << after.error;
  EXPECT_FALSE(after.reused);
  EXPECT_GE(pool->counters().discarded, 1U);

  // The backend closes an idle connection: the next request opens a new one
  // instead of failing on the dead one.
  auto lasting = make();
  ASSERT_TRUE(send(lasting, get("/hangup")).sent);
  ASSERT_TRUE(eventually([&] {
    auto page = send(lasting, get("/ok"));
    return page.sent && !page.reused;
  }));
}

TEST_F(BackendPoolTest, FailuresBeforeAnythingWasSentHandTheRequestBack) {
  auto pool = make();
  // A port nobody listens on.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  auto out = on_strand(runner, exchange(pool, key(), opener(closed_port), get("/ok")));
  EXPECT_FALSE(out.sent);
  EXPECT_TRUE(out.handed_back);
  EXPECT_EQ(out.kind, Kind::Open);
  EXPECT_FALSE(out.error.empty());
  EXPECT_EQ(pool->counters().opened, 0U);
}

}  // namespace
}  // namespace qor::ingress::to_upstream
