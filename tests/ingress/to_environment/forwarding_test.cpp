// Direct proxying end to end: curl and Beast clients, the test-built
// ingress with its forwarding handlers, the real node relay of the
// development control plane and each environment's own small service.

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ingress/files/execd_access.hpp"
#include "ingress/to_environment/direct.hpp"
#include "ingress/to_environment/managed.hpp"
#include "observability/trace.hpp"
#include "testing/otlp/otlp_receiver.hpp"
#include "tests/ingress/server/ingress_peer.hpp"
#include "tests/ingress/to_environment/proxy_fixture.hpp"

namespace qor::ingress::to_environment {
namespace {

using testing::ProxyFixture;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::string_view kTraceId = "0af7651916cd43dd8448eb211c80319c";

TEST(ForwardedTarget, TokenParametersAreDroppedAndAnEmptyQueryLeavesNoQuestionMark) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> query;
    std::string_view want;
  };
  for (const auto& c : std::vector<Case>{{"/a", std::nullopt, "/a"},
                                         {"", std::nullopt, "/"},
                                         {"/a", "", "/a"},
                                         {"/a", "token=abc", "/a"},
                                         {"/a", "TOKEN=abc&Token=d", "/a"},
                                         {"/a", "token=abc&x=1", "/a?x=1"},
                                         {"/a/b", "x=1&token=t&y=2", "/a/b?x=1&y=2"}}) {
    EXPECT_EQ(forwarded_target(c.path, c.query), c.want) << c.path << "?" << c.query.value_or("");
  }
}

TEST(ProbePath, OnlyTheExactHealthAndMetricsPathsAreProbes) {
  for (auto [target, probe] :
       std::vector<std::pair<std::string_view, bool>>{{"/healthz", true},
                                                      {"/metrics", true},
                                                      {"/metrics?x=1", true},
                                                      {"/healthz/", false},
                                                      {"/healthz2", false},
                                                      {"/Healthz", false},
                                                      {"/", false},
                                                      {"/a/healthz", false}}) {
    EXPECT_EQ(is_probe_path(target), probe) << target;
  }
}

// An upgraded managed request goes to the path the client asked for (after
// "/agent/ws"), never to the ingress-side "/{environment}/{port}/..." form.
TEST(ManagedUpgradeTarget, IsTheClientsPathAndQueryWithoutTokens) {
  for (auto [uri, want] : std::vector<std::pair<std::string_view, std::optional<std::string>>>{
           {"/", "/"},
           {"", "/"},
           {"/echo", "/echo"},
           {"/ws/chat?room=1", "/ws/chat?room=1"},
           {"/ws/chat?token=abc&room=1", "/ws/chat?room=1"},
           {"/ws?token=abc", "/ws"},
           {"relative", std::nullopt},
           {"/a b", std::nullopt}}) {
    EXPECT_EQ(managed_upgrade_target(uri), want) << uri;
  }
}

class ForwardingTest : public ProxyFixture {};

// Ordinary requests over the backend pool, and over a relay stream each.
class RewriteTest : public ProxyFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool pooled() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Roads, RewriteTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pooled" : "OwnStream"; });

TEST_P(RewriteTest, RequestsReachTheEnvironmentWithTheirHeadersRewritten) {
  create("env-a");
  const std::string traceparent = fmt::format("traceparent: 00-{}-b7ad6b7169203331-01", kTraceId);
  auto got = curl(true, "GET", "/direct/env-a/headers?token=secret&x=1",
                  {key_a(), traceparent, "x-qor-target-ip: 10.9.9.9", "x-qor-instance-id: other",
                   "x-qor-target-port: 22", "x-qor-workload-id: w", "x-custom: kept",
                   "connection: x-drop", "x-drop: 1", "te: trailers"});
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string& head = got.body;
  EXPECT_EQ(head.rfind("GET /headers?x=1 HTTP/1.1\r\n", 0), 0U) << head;
  EXPECT_NE(head.find("x-custom: kept"), std::string::npos) << head;
  for (std::string_view gone :
       {"x-auth", "authorization", "x-qor-target-ip", "x-qor-instance-id", "x-qor-target-port",
        "x-qor-workload-id", "x-drop", "\nte:", "tracestate", "secret", "b7ad6b7169203331"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " reached the environment:\n" << head;
  }
  // The environment continues the client's trace under the ingress's span.
  EXPECT_NE(head.find(fmt::format("traceparent: 00-{}-", kTraceId)), std::string::npos) << head;

  // The API key as a bearer token is the ingress's business only.
  auto bearer = curl(true, "GET", "/direct/env-a/headers",
                     {fmt::format("authorization: Bearer {}", testing::kKeyA)});
  ASSERT_EQ(bearer.status, 200) << bearer.body;
  EXPECT_EQ(bearer.body.find("uthorization"), std::string::npos) << bearer.body;
  EXPECT_EQ(bearer.body.find(std::string(testing::kKeyA)), std::string::npos) << bearer.body;

  // The environment's own "x-qor-error-code" never reaches the client.
  auto headers = curl(true, "GET", "/direct/env-a/headers", {key_a()}, "-i");
  EXPECT_EQ(headers.status, 200);
  EXPECT_NE(headers.body.find("GET /headers HTTP/1.1"), std::string::npos) << headers.body;
  EXPECT_EQ(headers.body.find("FROM_ENVIRONMENT"), std::string::npos) << headers.body;

  // Bodies both ways, with a length and chunked, past the size answered whole.
  const std::string upload = pki.write("upload.bin", std::string(300000, 'u'));
  for (std::string_view framing : {"", "-H 'transfer-encoding: chunked'"}) {
    auto echoed = curl(true, "POST", "/direct/env-a/body", {key_a()},
                       fmt::format("--data-binary @'{}' {}", upload, framing));
    EXPECT_EQ(echoed.status, 200) << framing;
    EXPECT_EQ(echoed.body, std::string(300000, 'u')) << framing;
  }
  // Port-host names and the /{env}/{port} form reach the same service; the
  // plain listener is fine for a published port.
  auto plain = curl(false, "GET", "/env-a/8080/");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "environment env-a\n");
  // An environment that stops in the middle of its answer: the client's
  // answer is cut off too (curl: partial transfer), never completed.
  auto cut = curl(true, "GET", "/direct/env-a/truncated", {key_a()});
  EXPECT_EQ(cut.exit_code, 18) << cut.status << " " << cut.body.size();
  EXPECT_LT(cut.body.size(), 100000U);
  if (pooled()) {
    // Later requests ran on connections the earlier ones left in the pool.
    EXPECT_GE(backend_pool->counters().reused, 1U);
    backend_pool->clear();
  }
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
}

// A request ends when its answer's head goes out, on both roads: its
// latency, in-flight count and access event do not wait for the body.
class AnswerHeadTest : public ProxyFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool pooled() const override { return GetParam(); }

  // A request for the environment's slow body (the head and 1000 bytes at
  // once, the rest of 100000 after `hold_ms`), answered with `status`.
  std::string slow_request(std::string_view request_id, unsigned status, unsigned hold_ms,
                           std::string_view extra = {}) const {
    return fmt::format(
        "GET /direct/env-a/slow-body HTTP/1.1\r\nhost: localhost\r\n{}\r\nx-request-id: {}\r\n"
        "x-status: {}\r\nx-hold-ms: {}\r\nconnection: close\r\n{}\r\n",
        key_a(), request_id, status, hold_ms, extra);
  }
  std::size_t access_events(std::string_view request_id) const {
    return sink->count({"Ingress access", fmt::format(R"("request_id":"{}")", request_id)});
  }
};
INSTANTIATE_TEST_SUITE_P(Roads, AnswerHeadTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pooled" : "OwnStream"; });

TEST_P(AnswerHeadTest, TheRequestIsCountedAndLoggedWhenItsHeadGoesOut) {
  create("env-a");
  const auto before = server::IngressPeer::request_metrics(*ingress).snapshot();
  auto client = raw(true);
  client.send(slow_request("slow-1", 404, 5000));
  const std::string head = client.read_until("\r\n\r\n");
  ASSERT_EQ(client.status(), 404) << head;
  // The head is out and most of the body is still held by the environment:
  // the request has already ended.
  const auto at_head = server::IngressPeer::request_metrics(*ingress).snapshot();
  EXPECT_EQ(at_head.total, before.total + 1);
  EXPECT_EQ(at_head.class_4xx, before.class_4xx + 1);
  EXPECT_EQ(at_head.in_flight, 0U);
  const auto events = sink->matching({"Ingress access", R"("request_id":"slow-1")"});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_NE(events[0].find(R"("status":404,"duration_us":)"), std::string::npos) << events[0];
  EXPECT_LT(client.received().size(), head.find("\r\n\r\n") + 4 + 100000);

  // The whole body still arrives, and nothing is counted or logged twice.
  ASSERT_TRUE(client.read_to_end());
  EXPECT_EQ(client.received().size() - (client.received().find("\r\n\r\n") + 4), 100000U);
  EXPECT_EQ(server::IngressPeer::request_metrics(*ingress).snapshot().total, before.total + 1);
  EXPECT_EQ(access_events("slow-1"), 1U);
}

TEST_P(AnswerHeadTest, AClientDeadlineCutsAForwardedBodyOfARequestCountedAtItsHead) {
  create("env-a");
  const auto before = server::IngressPeer::request_metrics(*ingress).snapshot();
  auto client = raw(true);
  client.send(slow_request("cut-1", 404, 10000, "x-qor-processing-timeout-ms: 4000\r\n"));
  client.read_to_end();
  const std::string& got = client.received();
  // The answer's head went out before the deadline: its body is cut off
  // (the connection closes short of the announced length), never replaced
  // by a time-out answer.
  ASSERT_EQ(client.status(), 404) << got.substr(0, 300);
  const auto body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_NE(got.find("ength: 100000\r\n"), std::string::npos) << got.substr(0, body_at);
  EXPECT_LT(got.size() - (body_at + 4), 100000U);
  EXPECT_EQ(got.find("PROCESSING_DEADLINE_EXCEEDED"), std::string::npos);
  EXPECT_EQ(got.find("HTTP/1.1 504"), std::string::npos);
  // Counted and logged once, with the status the client saw.
  const auto after = server::IngressPeer::request_metrics(*ingress).snapshot();
  EXPECT_EQ(after.total, before.total + 1);
  EXPECT_EQ(after.class_4xx, before.class_4xx + 1);
  EXPECT_EQ(after.class_5xx, before.class_5xx);
  EXPECT_EQ(after.in_flight, 0U);
  const auto events = sink->matching({"Ingress access", R"("request_id":"cut-1")"});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_NE(events[0].find(R"("status":404,)"), std::string::npos) << events[0];
}

// The server span ends with the request, at its answer's head: it is
// exported while the environment still holds most of the body.
TEST_P(AnswerHeadTest, TheServerSpanEndsWhenTheHeadGoesOut) {
  create("env-a");
  qor::testing::OtlpReceiver receiver;
  struct TraceEnv {
    explicit TraceEnv(const std::string& endpoint) {
      ::setenv("QOR_TRACE_ENABLED", "true", 1);
      ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", endpoint.c_str(), 1);
      ::setenv("OTEL_BSP_SCHEDULE_DELAY", "100", 1);
    }
    ~TraceEnv() {
      for (const char* name :
           {"QOR_TRACE_ENABLED", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_BSP_SCHEDULE_DELAY"}) {
        ::unsetenv(name);
      }
    }
  } trace_env(receiver.base_url());
  auto guard = observability::trace::init("qor-ingress-test");
  ASSERT_TRUE(guard) << guard.error().display();
  auto request_spans = [&receiver] {
    std::vector<opentelemetry::proto::trace::v1::Span> found;
    for (auto& span : qor::testing::all_spans(receiver.requests())) {
      bool env_a = false;
      bool status_404 = false;
      for (const auto& attr : span.attributes()) {
        if (attr.key() == "instance.id") env_a = attr.value().string_value() == "env-a";
        if (attr.key() == "http.response.status_code") {
          status_404 = attr.value().string_value() == "404";
        }
      }
      if (env_a && status_404) found.push_back(std::move(span));
    }
    return found;
  };

  auto client = raw(true);
  client.send(slow_request("span-1", 404, 4000));
  const std::string head = client.read_until("\r\n\r\n");
  ASSERT_EQ(client.status(), 404) << head;
  const auto head_seen =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // Exported without waiting for the body.
  auto spans = request_spans();
  for (int i = 0; i < 300 && spans.empty(); ++i) {
    receiver.wait_for_spans(std::numeric_limits<std::size_t>::max(),
                            std::chrono::milliseconds(100));
    spans = request_spans();
  }
  ASSERT_EQ(spans.size(), 1U);
  EXPECT_EQ(spans[0].kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  // It ended before the client had the head, not when the body was done.
  EXPECT_LE(spans[0].end_time_unix_nano(), head_seen);
  EXPECT_FALSE(spans[0].has_status()) << "a 404 is no failure of the span";

  // The body still arrives whole.
  ASSERT_TRUE(client.read_to_end());
  EXPECT_EQ(client.received().size() - (client.received().find("\r\n\r\n") + 4), 100000U);
}

TEST_F(ForwardingTest, AccessRulesAreAppliedBeforeAnythingIsForwarded) {
  create("env-a");
  struct Case {
    const char* label;
    bool tls;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no route", true, "/nothing", {}, 404, "route not found"},
      {"direct, plain", false, "/direct/env-a/", {}, 426, "TLS listener"},
      {"direct, anonymous", true, "/direct/env-a/", {}, 401, "missing bearer token"},
      {"direct, another tenant", true, "/direct/env-a/", {key_b()}, 403, "not authorized"},
      {"published port, credentials on plain",
       false,
       "/env-a/8080/",
       {key_a()},
       400,
       "credentials are not accepted on the plaintext listener"},
      {"published port, token query on plain",
       false,
       "/env-a/8080/?token=x",
       {},
       400,
       "credentials are not accepted on the plaintext listener"},
      {"unknown environment",
       true,
       "/direct/env-none/",
       {key_a()},
       404,
       "environment route not found"},
      {"the owner", true, "/direct/env-a/", {key_a()}, 200, "environment env-a\n"},
      {"port-host name, published port",
       false,
       "/",
       {"host: env-a-8080.apps.test"},
       200,
       "environment env-a\n"},
      {"port-host name, unpublished port",
       true,
       "/",
       {"host: env-a-9999.apps.test"},
       401,
       "missing bearer token"},
  };
  for (const auto& c : cases) {
    auto got = curl(c.tls, "GET", c.path, c.headers);
    EXPECT_EQ(got.status, c.status) << c.label << ": " << got.body;
    EXPECT_NE(got.body.find(c.body), std::string::npos) << c.label << ": " << got.body;
  }
}

TEST_F(ForwardingTest, APausedEnvironmentWakesWithinTheRequestDeadlineButNotForAProbe) {
  create("env-a");
  pause();
  const int paused = test_support::kEnvironmentPaused;
  // Probe paths never wake it; a health path with a trailing slash is no probe.
  for (std::string_view probe : {"/direct/env-a/healthz", "/direct/env-a/metrics?x=1"}) {
    auto got = curl(true, "GET", std::string(probe), {key_a()});
    EXPECT_EQ(got.status, 503) << probe;
    EXPECT_EQ(got.body, "Environment is paused") << probe;
  }
  EXPECT_EQ(state_of("env-a"), paused);

  // Within its deadline the owner's request wakes it and is answered by it.
  auto woken = curl(true, "GET", "/direct/env-a/healthz/", {key_a()});
  EXPECT_EQ(woken.status, 200) << woken.body;
  EXPECT_EQ(woken.body, "environment env-a\n");
  EXPECT_EQ(state_of("env-a"), test_support::kEnvironmentRunning);

  // Once it runs again, probes reach it.
  ASSERT_TRUE(eventually([&] { return store->get("env-a").has_value(); }));
  auto probe = curl(true, "GET", "/direct/env-a/healthz", {key_a()});
  EXPECT_EQ(probe.status, 200) << probe.body;
}

// Environments that take seconds to resume, so that a client's deadline
// surely ends while the request waits for one.
class SlowResumeTest : public ProxyFixture {
 protected:
  SlowResumeTest() { start_delay = std::chrono::milliseconds(6000); }
};

TEST_F(SlowResumeTest, ADeadlineEndingDuringAWakeIsAnsweredResumingWithThisRequestsIds) {
  create("env-a");
  pause();
  // Anonymous callers are asked for credentials and wake nothing.
  auto anonymous = curl(false, "GET", "/env-a/8080/");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_EQ(anonymous.body, "missing bearer token");
  EXPECT_EQ(state_of("env-a"), test_support::kEnvironmentPaused);

  // The owner's request wakes it but its deadline ends first: the answer
  // says the environment is resuming, with this request's identifiers, and
  // is never a time-out.
  auto hurried = curl(true, "GET", "/direct/env-a/",
                      {key_a(), "x-qor-processing-timeout-ms: 2000", "x-request-id: hurried-1"});
  EXPECT_EQ(hurried.status, 503) << hurried.body;
  for (std::string_view part :
       {R"("code":"ENV_RESUMING")", R"("requestId":"hurried-1")", R"("instanceId":"env-a")"}) {
    EXPECT_NE(hurried.body.find(part), std::string::npos) << part << " in " << hurried.body;
  }
  EXPECT_EQ(hurried.body.find("environment env-a"), std::string::npos) << hurried.body;
}

// The environments' files belong to tenant-a's "env-a"; another environment
// of the directory's is in a state it cannot tell.
class TwoEnvironmentDirectory final : public files::EnvironmentDirectory {
 public:
  asio::awaitable<files::AuthorizeResult> authorize(std::string tenant,
                                                    std::string environment) const override {
    if (environment == "env-b") co_return std::unexpected(files::ReadError::Runtime);
    if (tenant != "tenant-a" || environment != "env-a")
      co_return std::unexpected(files::ReadError::NotFound);
    files::AuthorizeResult allowed;
    co_return allowed;
  }
};

// Direct access to the exec daemon's port (here the direct port itself).
class ExecdPortTest : public ProxyFixture {
 protected:
  void configure(server::Ingress& made) override {
    auto access = files::ExecdAccess::make(std::make_shared<TwoEnvironmentDirectory>(), 50090,
                                           "daemon-token-1");
    ASSERT_TRUE(access.has_value());
    made.with_execd_access(std::make_shared<const files::ExecdAccess>(std::move(*access)));
  }
};

TEST_F(ExecdPortTest, TheDaemonsPortGetsItsTokenInPlaceOfTheCallersCredential) {
  create("env-a");
  auto owner = curl(true, "GET", "/direct/env-a/headers", {key_a()});
  EXPECT_EQ(owner.status, 200) << owner.body;
  EXPECT_NE(owner.body.find("x-auth: daemon-token-1\r\n"), std::string::npos) << owner.body;
  EXPECT_EQ(owner.body.find(std::string(testing::kKeyA)), std::string::npos) << owner.body;
  // The directory says who may reach it: unknown ones are not found, other
  // failures are the directory's.
  struct Case {
    std::string environment;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"env-b", 502}, {"env-c", 404}}) {
    create(c.environment);
    auto got = curl(true, "GET", "/direct/" + c.environment + "/headers", {key_a()});
    EXPECT_EQ(got.status, c.status) << c.environment << ": " << got.body;
    EXPECT_EQ(got.body, "Environment file access unavailable") << c.environment;
  }
}

// Beast's WebSocket client over TLS, through the ingress, to the
// environment's echo service; a route change closes it.
TEST_F(ForwardingTest, AWebSocketReachesTheEchoServiceUntilTheRouteChanges) {
  create("env-a");
  asio::io_context io;
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, *client_tls);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls_port));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set("x-auth", std::string(testing::kKeyA));
  }));
  ws.handshake("localhost", "/direct/env-a/echo");
  EXPECT_EQ(ingress->sessions().size(), 1U);
  for (std::string message : {std::string("hello"), std::string(200000, 'w')}) {
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), message);
  }
  pause();
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_TRUE(ec) << "the upgraded connection outlived its route";
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
}

}  // namespace
}  // namespace qor::ingress::to_environment
