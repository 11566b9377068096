// A test-built ingress on loopback, driven by curl over TLS (a test CA) and
// plain HTTP: the coordinator connection runs against the development control
// plane, found through a real discovery record, so routes, API keys and wakes
// are the real thing. Forwarding to node relays is not part of the ingress
// yet: a request that gets that far is answered as an unavailable relay.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "ingress/server/listeners.hpp"
#include "net/http1/server.hpp"
#include "testing/certs/certs.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/common/listen.hpp"
#include "tests/ingress/common/plane_fixture.hpp"
#include "tests/ingress/server/ingress_peer.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using coordinator::testing::CoordinatorFixture;
using coordinator::testing::kWait;
using pipeline::Reply;
using pipeline::StreamError;
using relay::ActivityClass;
using services::FamilyHandler;
using services::IngressStream;
using services::RequestCall;

constexpr std::string_view kKeyA = "ingress-key-tenant-a-0123456789abcdefgh";
constexpr std::string_view kKeyB = "ingress-key-tenant-b-0123456789abcdefgh";
constexpr std::string_view kWatch = "/api/environment/v1/commands/watch";

using test_support::CaptureSink;
using CurlResult = test_support::CurlOutput;

// Three listeners of one ingress, served on the fixture's io_context.
struct Listeners {
  std::uint16_t tls = 0, plain = 0, health = 0;
  test_support::ListenerTasks tasks;
};

class IngressServerTest : public test_support::PlaneFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    const auto logging = logs.start("info,data_plane_gateway::ingress::server=debug");
    ASSERT_TRUE(logging.empty()) << logging;
    start_plane(kKeyA, kKeyB);
    issue_server_tls();
  }

  void TearDown() override {
    for (auto* l : {&main_listeners, &other_listeners}) stop(*l);
    stop_plane();
    logs.restore();
    CoordinatorFixture::TearDown();
  }

  std::shared_ptr<Ingress> make_ingress(std::vector<config::IpNetwork> cidrs) {
    return plane_ingress(std::move(cidrs));
  }

  tcp::acceptor bind() { return test_support::bind_loopback(ioc); }

  void start(Listeners& l, const std::shared_ptr<Ingress>& ingress) {
    auto tls = bind();
    auto plain = bind();
    auto health = bind();
    l.tls = tls.local_endpoint().port();
    l.plain = plain.local_endpoint().port();
    l.health = health.local_endpoint().port();
    l.tasks.spawn(strand, test_support::serve_listener(ingress, std::move(tls), tls_context));
    l.tasks.spawn(strand, test_support::serve_listener(ingress, std::move(plain), nullptr));
    l.tasks.spawn(strand, test_support::serve_listener(ingress, std::move(health), nullptr, true));
  }

  void stop(Listeners& l) { l.tasks.stop(strand, kWait); }

  // curl against 127.0.0.1:port; `scheme` "https" trusts the test CA.
  CurlResult curl(std::string scheme, std::uint16_t port, std::string method, std::string path,
                  std::vector<std::string> headers = {}) {
    const std::string stem = test_support::temp_stem("ingress-curl");
    std::string command = fmt::format(
        "curl -sS --max-time {} -o '{}.body' -w '%{{http_code}}' -X '{}' '{}://127.0.0.1:{}{}'",
        qor::testing::scaled(20), stem, method, scheme, port, path);
    if (scheme == "https") command += fmt::format(" --cacert '{}'", pki.ca_certificate());
    for (const auto& h : headers) command += fmt::format(" -H '{}'", h);
    return test_support::run_curl(std::move(command), stem);
  }

  test_support::LogCapture logs;
  std::shared_ptr<CaptureSink> sink = logs.sink;
  Listeners main_listeners, other_listeners;
};

struct Case {
  const char* label;
  bool tls;
  const char* method;
  std::string path;
  std::vector<std::string> headers;
  int status;
  std::string body;  // a part of the body
};

TEST_F(IngressServerTest, EachRequestFamilyReachesItsHandlerOrItsError) {
  create("env-a");
  auto ingress = make_ingress(loopback());
  start(main_listeners, ingress);
  const std::string key_a = fmt::format("x-auth: {}", kKeyA);
  const std::string key_b = fmt::format("authorization: Bearer {}", kKeyB);
  const std::string tls_only = "this route requires the Ingress TLS listener";
  const std::vector<Case> cases = {
      {"unmatched path", false, "GET", "/nothing", {}, 404, "route not found"},
      {"bad deadline header",
       true,
       "GET",
       "/x",
       {"x-qor-processing-timeout-ms: 0"},
       400,
       "processing timeout must be 1 through 86400000 milliseconds"},
      {"control-plane path, TLS",
       true,
       "GET",
       "/api/environment/v1/environments",
       {},
       502,
       "upstream forwarding is not available"},
      {"control-plane path, plain",
       false,
       "GET",
       "/api/environment/v1/environments",
       {},
       426,
       tls_only},
      {"command watch, not GET",
       true,
       "POST",
       std::string(kWatch),
       {},
       405,
       "command watch requires GET"},
      {"command watch, plain", false, "GET", std::string(kWatch), {}, 426, tls_only},
      {"command watch, no upgrade",
       true,
       "GET",
       std::string(kWatch),
       {},
       400,
       "websocket upgrade is required"},
      {"command watch, anonymous",
       true,
       "GET",
       std::string(kWatch),
       {"upgrade: WebSocket", "sec-websocket-key: abc"},
       401,
       "missing bearer token"},
      {"command watch, bad key",
       true,
       "GET",
       std::string(kWatch),
       {"upgrade: websocket", "sec-websocket-key: abc", "x-auth: short"},
       401,
       "invalid bearer token"},
      {"command watch, authenticated",
       true,
       "GET",
       std::string(kWatch),
       {"upgrade: websocket", "sec-websocket-key: abc", key_a},
       502,
       "not available"},
      {"direct, anonymous", true, "GET", "/direct/env-a/", {}, 401, "missing bearer token"},
      {"direct, plain", false, "GET", "/direct/env-a/", {}, 426, tls_only},
      {"direct, another tenant",
       true,
       "GET",
       "/direct/env-a/",
       {key_b},
       403,
       "tenant is not authorized for this workload"},
      {"direct, the owner",
       true,
       "GET",
       "/direct/env-a/",
       {key_a},
       502,
       "node relay forwarding is not available"},
      {"direct, unknown environment",
       true,
       "GET",
       "/direct/env-none/",
       {key_a},
       404,
       "environment route not found"},
      {"published port, anonymous, plain",
       false,
       "GET",
       "/env-a/8080/",
       {},
       502,
       "node relay forwarding is not available"},
      {"unpublished port, anonymous, plain", false, "GET", "/env-a/9999/", {}, 426, tls_only},
      {"unpublished port, anonymous, TLS",
       true,
       "GET",
       "/env-a/9999/",
       {},
       401,
       "missing bearer token"},
      {"unpublished port, the owner",
       true,
       "GET",
       "/env-a/9999/x?y=1",
       {key_a},
       502,
       "node relay forwarding is not available"},
  };
  for (const auto& c : cases) {
    auto got = curl(c.tls ? "https" : "http", c.tls ? main_listeners.tls : main_listeners.plain,
                    c.method, c.path, c.headers);
    EXPECT_EQ(got.exit_code, 0) << c.label;
    EXPECT_EQ(got.status, c.status) << c.label << ": " << got.body;
    EXPECT_NE(got.body.find(c.body), std::string::npos) << c.label << ": " << got.body;
  }
  // One audit event per 401 and 403 answer.
  EXPECT_EQ(sink->count({"Ingress authorization denied", R"("status":401)"}), 4U);
  EXPECT_EQ(sink->count({"Ingress authorization denied", R"("status":403)"}), 1U);
  EXPECT_EQ(ingress->command_watch_metrics().snapshot()[4], 2U);
  EXPECT_EQ(IngressPeer::request_metrics(*ingress).snapshot().total,
            cases.size() - 1);  // not the 400

  // A client that connects to the TLS listener and leaves without a byte is
  // not a failed handshake; plain HTTP on the TLS listener is.
  {
    asio::io_context local;
    tcp::socket quiet(local);
    quiet.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), main_listeners.tls));
    quiet.close();
  }
  EXPECT_NE(curl("http", main_listeners.tls, "GET", "/").exit_code, 0);
  EXPECT_TRUE(eventually([&] {
    return sink->count({"Ingress TLS handshake denied", R"("decision":"deny")"}) == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink->count({"Ingress TLS handshake denied"}), 1U);
}

// A family handler installed on the ingress gets the request inside the
// frame: it may answer with a Reply, or write the answer on the connection
// itself, which the listener then leaves alone; both are counted once.
class EchoFamily final : public FamilyHandler {
 public:
  asio::awaitable<Reply> handle(RequestCall& call) const override {
    const std::string body =
        fmt::format("{} {} from {}", pipeline::family_name(call.decided.family),
                    pipeline::request_path(call.head), call.peer.substr(0, 9));
    if (call.exchange == nullptr || pipeline::request_path(call.head) != "/api/environment/own") {
      co_return pipeline::plain(299, body);
    }
    net::http1::ResponseHead head;
    head.result(static_cast<boost::beast::http::status>(207));
    auto ec = co_await call.exchange->start_chunks(std::move(head));
    if (!ec) ec = co_await call.exchange->write_chunk(body);
    if (!ec) ec = co_await call.exchange->finish_chunks();
    Reply written = pipeline::empty(207);
    written.answered = true;
    co_return written;
  }
};

TEST_F(IngressServerTest, InstalledFamilyHandlersAnswerOrWriteTheirOwnAnswer) {
  auto ingress = make_ingress(loopback());
  ingress->families().with_handler(pipeline::Family::ControlPlane, std::make_shared<EchoFamily>());
  start(main_listeners, ingress);
  auto plain_reply = curl("https", main_listeners.tls, "GET", "/api/environment/v1/x");
  EXPECT_EQ(plain_reply.status, 299);
  EXPECT_EQ(plain_reply.body, "control-plane /api/environment/v1/x from 127.0.0.1");
  auto own = curl("https", main_listeners.tls, "GET", "/api/environment/own");
  EXPECT_EQ(own.status, 207);
  EXPECT_EQ(own.body, "control-plane /api/environment/own from 127.0.0.1");
  // Families without a handler keep their answers.
  EXPECT_EQ(curl("https", main_listeners.tls, "GET", "/nothing").status, 404);
  EXPECT_EQ(IngressPeer::request_metrics(*ingress).snapshot().total, 3U);
}

// Rewrites the head's target and method, as managed access rewrites the
// target before it forwards, and answers 404 (an answer the access event
// names).
class RewritingFamily final : public FamilyHandler {
 public:
  asio::awaitable<Reply> handle(RequestCall& call) const override {
    const std::string target = "/rewritten/" + std::string(300, 'r');
    call.head.target(target);
    call.head.method(boost::beast::http::verb::patch);
    co_return pipeline::plain(404, "rewritten");
  }
};

// The access event of a request closes after its handler ran, and names
// the method and path the client sent, whatever the handler did to the
// head; an answer the router gives at once is named the same way. Each
// request has one id, the client's own or a new one.
TEST_F(IngressServerTest, AccessEventsNameWhatTheClientSentAfterTheHandlerRewroteTheHead) {
  auto ingress = make_ingress(loopback());
  ingress->families().with_handler(pipeline::Family::ControlPlane,
                                   std::make_shared<RewritingFamily>());
  start(main_listeners, ingress);
  const std::string path = "/api/environment/v1/" + std::string(200, 'p');
  EXPECT_EQ(curl("https", main_listeners.tls, "DELETE", path, {"x-request-id: client-id-1"}).status,
            404);
  // Answered at once: the control-plane route needs the TLS listener.
  const std::string at_once = "/api/environment/v1/" + std::string(100, 'q');
  EXPECT_EQ(curl("http", main_listeners.plain, "GET", at_once).status, 426);
  const std::string handled_line = fmt::format(R"("method":"DELETE","path":"{}",)", path);
  const std::string at_once_line = fmt::format(R"("method":"GET","path":"{}",)", at_once);
  EXPECT_TRUE(eventually([&] {
    return sink->count({"Ingress access", handled_line, R"("request_id":"client-id-1")"}) == 1 &&
           sink->count({"Ingress access", at_once_line}) == 1;
  }));
  EXPECT_EQ(sink->count({"Ingress access", "rewritten"}), 0U);
  EXPECT_EQ(sink->count({"Ingress access", "PATCH"}), 0U);
  // The new id of the request that came without one: a UUID's form.
  const auto lines = sink->matching({"Ingress access", at_once_line});
  ASSERT_EQ(lines.size(), 1U);
  const auto at = lines[0].find(R"("request_id":")");
  ASSERT_NE(at, std::string::npos);
  const std::string id = lines[0].substr(at + 14, 36);
  EXPECT_EQ(lines[0].substr(at + 14 + 36, 1), "\"") << lines[0];
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) != 0) << id;
  }
  EXPECT_EQ(id[14], '4') << id;
}

// An answer the router gives at once makes its request's id and the peer's
// text only for the log lines that record them: under each filter the
// answer is the same, and the access event, where one is written, names
// both (a filter that enables the access target alone included, and the
// data-plane access file, which takes every level).
TEST_F(IngressServerTest, AnswersGivenAtOnceNameTheirPeerAndIdWhereverTheyAreLogged) {
  auto ingress = make_ingress(loopback());
  start(main_listeners, ingress);
  struct Row {
    const char* filter;
    bool logged;
    bool to_file = false;
  };
  const std::vector<Row> rows = {{"info", true},
                                 {"error", false},
                                 {"error,qor_access=info", true},
                                 {"warn", false},
                                 {"error", true, true}};
  const std::string dir = test_support::temp_stem("ingress-at-once-logs");
  int n = 0;
  for (const Row& row : rows) {
    logs.restore();
    if (row.to_file) std::filesystem::create_directories(dir);
    const auto logging = logs.start(row.filter, row.to_file ? dir : std::string());
    ASSERT_TRUE(logging.empty()) << logging;
    const std::string fresh = fmt::format("/api/environment/v1/fresh-{}", n);
    const std::string given = fmt::format("/api/environment/v1/given-{}", n);
    ++n;
    EXPECT_EQ(curl("http", main_listeners.plain, "GET", fresh).status, 426) << row.filter;
    EXPECT_EQ(curl("http", main_listeners.plain, "GET", given, {"x-request-id: given-id-7"}).status,
              426)
        << row.filter;
    const std::string fresh_line = fmt::format(R"("path":"{}",)", fresh);
    const std::string given_line = fmt::format(R"("path":"{}",)", given);
    if (row.to_file) {
      // The file's writer finishes as its logging is replaced.
      logs.restore();
      ASSERT_TRUE(logs.start("info").empty());
      // The file's lines are text: key="value".
      std::ifstream file(dir + "/ingress-frontend-access.log");
      std::string line, fresh_event, given_event;
      while (std::getline(file, line)) {
        if (line.find(fmt::format(R"(path="{}")", fresh)) != std::string::npos) fresh_event = line;
        if (line.find(fmt::format(R"(path="{}")", given)) != std::string::npos) given_event = line;
      }
      EXPECT_NE(fresh_event.find(R"(peer="127.0.0.1:)"), std::string::npos) << fresh_event;
      const auto at = fresh_event.find(R"(request_id=")");
      ASSERT_NE(at, std::string::npos) << fresh_event;
      EXPECT_EQ(fresh_event.substr(at + 12 + 36, 1), "\"") << fresh_event;
      EXPECT_NE(given_event.find(R"(request_id="given-id-7")"), std::string::npos) << given_event;
      EXPECT_NE(given_event.find(R"(peer="127.0.0.1:)"), std::string::npos) << given_event;
      std::filesystem::remove_all(dir);
      continue;
    }
    if (!row.logged) {
      // Both answers are in: a line for them would be there by now.
      EXPECT_EQ(IngressPeer::request_metrics(*ingress).snapshot().total,
                static_cast<std::uint64_t>(2 * n));
      EXPECT_EQ(sink->count({"Ingress access", fresh_line}), 0U) << row.filter;
      EXPECT_EQ(sink->count({"Ingress access", given_line}), 0U) << row.filter;
      continue;
    }
    EXPECT_TRUE(eventually([&] {
      return sink->count({"Ingress access", fresh_line, R"("peer":"127.0.0.1:)"}) == 1 &&
             sink->count({"Ingress access", given_line, R"("peer":"127.0.0.1:)",
                          R"("request_id":"given-id-7")"}) == 1;
    })) << row.filter;
    const auto lines = sink->matching({"Ingress access", fresh_line});
    ASSERT_EQ(lines.size(), 1U) << row.filter;
    const auto at = lines[0].find(R"("request_id":")");
    ASSERT_NE(at, std::string::npos) << lines[0];
    const std::string id = lines[0].substr(at + 14, 36);
    EXPECT_EQ(lines[0].substr(at + 14 + 36, 1), "\"") << lines[0];
    EXPECT_EQ(id[14], '4') << id;
  }
}

// Streams "first", then "second" 3 s later, as an answer of its own
// (not forwarded) or, with "x-mark-forwarded", as one handed to an upstream.
class SlowStreamFamily final : public FamilyHandler {
 public:
  asio::awaitable<Reply> handle(RequestCall& call) const override {
    if (call.head.find("x-mark-forwarded") != call.head.end()) call.frame.deadline.forwarded();
    net::http1::ResponseHead head;
    head.result(boost::beast::http::status::ok);
    auto ec = co_await call.exchange->start_chunks(std::move(head));
    if (!ec) ec = co_await call.exchange->write_chunk("first ");
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(3000));
    auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    if (!ec) ec = co_await call.exchange->write_chunk("second");
    if (!ec) ec = co_await call.exchange->finish_chunks();
    Reply written = pipeline::empty(200);
    written.answered = true;
    co_return written;
  }
};

// A client deadline that passes while an answer's body streams cuts only a
// forwarded answer; either way the request counted when its head went out.
TEST_F(IngressServerTest, AClientDeadlineAfterTheHeadCutsOnlyAForwardedBody) {
  auto ingress = make_ingress(loopback());
  ingress->families().with_handler(pipeline::Family::ControlPlane,
                                   std::make_shared<SlowStreamFamily>());
  start(main_listeners, ingress);
  const std::string deadline = "x-qor-processing-timeout-ms: 1000";
  auto own = curl("https", main_listeners.tls, "GET", "/api/environment/slow", {deadline});
  EXPECT_EQ(own.exit_code, 0);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "first second");
  auto forwarded = curl("https", main_listeners.tls, "GET", "/api/environment/slow",
                        {deadline, "x-mark-forwarded: 1"});
  EXPECT_EQ(forwarded.exit_code, 18) << forwarded.body;  // curl: partial transfer
  EXPECT_EQ(forwarded.status, 200);
  EXPECT_EQ(forwarded.body, "first ");
  const auto counted = IngressPeer::request_metrics(*ingress).snapshot();
  EXPECT_EQ(counted.total, 2U);
  EXPECT_EQ(counted.class_2xx, 2U);
  EXPECT_EQ(counted.class_5xx, 0U);
  EXPECT_EQ(counted.in_flight, 0U);
}

// Results without a default value travel through the fixture's futures as
// optionals.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
  std::optional<T> out(co_await std::move(op));
  co_return out;
}

TEST_F(IngressServerTest, StreamsReachTheEnvironmentsServiceThroughTheNodeRelay) {
  create("env-a");
  pause();
  auto ingress = make_ingress(loopback());
  config::H2PoolConfig pool;
  pool.initial_connections = 1;
  ingress->with_connector(std::make_shared<relay::DataPlaneL4Connector>(ioc.get_executor(), pool));

  auto exchange = [&](IngressStream& s) {
    std::string request = "GET / HTTP/1.1\r\nhost: env-a\r\n\r\n";
    EXPECT_TRUE(await(s.write_some(std::span<const char>(request))));
    std::string answer;
    std::string buffer(4096, '\0');
    for (int i = 0; i < 100 && answer.find("environment env-a\n") == std::string::npos; ++i) {
      auto n = await(s.read_some(std::span<char>(buffer)));
      if (!n || *n == 0) break;
      answer.append(buffer.data(), *n);
    }
    return answer;
  };

  // Paused: the owner's request wakes it through the coordinator, within
  // the request's deadline, and reaches the environment's service.
  auto handle = *await(
      optional_of(ingress->streams().resolve_route("", "env-a", 8080, config::AccessKind::Direct)));
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_TRUE(handle->needs_wake);
  handle->deadline = routing::ProcessingDeadline(std::chrono::steady_clock::now() + kWait);
  {
    auto s = *await(optional_of(ingress->streams().open_resolved_stream(*handle, "tenant-a")));
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(state_of("env-a"), test_support::kEnvironmentRunning);
    EXPECT_EQ(ingress->sessions().size(), 1U);
    auto answer = exchange(*s);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("environment env-a\n"), std::string::npos) << answer;
  }
  EXPECT_EQ(ingress->sessions().size(), 0U);

  // Paused again: a stream opened on the old route is refused by the relay
  // and a passive open never wakes it.
  auto running = *await(
      optional_of(ingress->streams().resolve_route("", "env-a", 8080, config::AccessKind::Direct)));
  ASSERT_TRUE(running) << running.error().display();
  pause();
  auto passive = *await(optional_of(
      ingress->streams().open_authorized_stream_with_activity(*running, ActivityClass::Passive)));
  ASSERT_FALSE(passive);
  EXPECT_EQ(passive.error().kind, StreamError::Kind::NotConnected) << passive.error().message;
  EXPECT_EQ(state_of("env-a"), test_support::kEnvironmentPaused);
  EXPECT_EQ(ingress->sessions().size(), 0U);
}

TEST_F(IngressServerTest, APausedEnvironmentWakesOnlyForAnAuthenticatedCaller) {
  create("env-a");
  pause();
  auto ingress = make_ingress(loopback());
  start(main_listeners, ingress);
  const int paused = test_support::kEnvironmentPaused;

  // The port is published without a token, but nobody authenticated: no
  // wake, and the caller is asked for credentials on either listener (the
  // environment exists, so it is not "not found").
  for (const auto& [scheme, port] :
       {std::pair<std::string, std::uint16_t>{"http", main_listeners.plain},
        {"https", main_listeners.tls}}) {
    auto anonymous = curl(scheme, port, "GET", "/env-a/8080/");
    EXPECT_EQ(anonymous.status, 401) << scheme << ": " << anonymous.body;
    EXPECT_EQ(anonymous.body, "missing bearer token") << scheme;
    EXPECT_EQ(state_of("env-a"), paused) << scheme;
  }
  // Another tenant is refused before anything is woken.
  auto stranger =
      curl("https", main_listeners.tls, "GET", "/env-a/8080/", {fmt::format("x-auth: {}", kKeyB)});
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  EXPECT_EQ(state_of("env-a"), paused);

  // The owner wakes it within the request and gets as far as the relay.
  auto owner =
      curl("https", main_listeners.tls, "GET", "/env-a/8080/", {fmt::format("x-auth: {}", kKeyA)});
  EXPECT_EQ(owner.status, 502) << owner.body;
  EXPECT_NE(owner.body.find("node relay forwarding is not available"), std::string::npos);
  EXPECT_EQ(state_of("env-a"), test_support::kEnvironmentRunning);
  EXPECT_TRUE(store->get("env-a").has_value());
}

TEST_F(IngressServerTest, HealthListenerAnswersAndTheMetricsPagePassesPromtool) {
  auto ingress = make_ingress(loopback());
  start(main_listeners, ingress);
  const auto h = main_listeners.health;
  struct HealthCase {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  for (const auto& c : std::vector<HealthCase>{{"GET", "/healthz", 200, "ok"},
                                               {"POST", "/healthz", 200, "ok"},
                                               {"GET", "/readyz?probe=1", 200, "ready"},
                                               {"GET", "/healthz/", 404, "not found"},
                                               {"GET", "/Healthz", 404, "not found"}}) {
    auto got = curl("http", h, c.method, c.path);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(curl("http", main_listeners.plain, "GET", "/nothing").status, 404);

  auto page = curl("http", h, "GET", "/metrics");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data_plane_ingress_ready 1\n"), std::string::npos);
  EXPECT_NE(page.body.find("data_plane_ingress_http_requests_total 1\n"), std::string::npos);
  EXPECT_NE(page.body.find("data_plane_ingress_http_responses_total{class=\"4xx\"} 1\n"),
            std::string::npos);

  // promtool reads the live page and finds nothing: every family has its
  // HELP and TYPE lines.
  ASSERT_STRNE(QOR_PROMTOOL, "") << "promtool is missing: run scripts/setup (package prometheus)";
  const std::string in = pki.write("metrics.txt", page.body);
  const std::string out = in + ".out";
  const int status = std::system(
      fmt::format("{} check metrics < '{}' > '{}' 2>&1", QOR_PROMTOOL, in, out).c_str());
  const std::string report = qor::testing::TestPki::read(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
  EXPECT_EQ(report, "");

  // Connections that end cleanly log nothing; one that sends no HTTP ends
  // on a protocol error and logs it.
  EXPECT_EQ(sink->count({"Ingress health connection closed"}), 0U);
  {
    asio::io_context local;
    tcp::socket bad(local);
    bad.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), h));
    asio::write(bad, asio::buffer(std::string_view("NOT HTTP AT ALL\r\n\r\n")));
    boost::system::error_code ec;
    std::array<char, 256> sink_buffer{};
    bad.read_some(asio::buffer(sink_buffer), ec);  // until the server closes
  }
  EXPECT_TRUE(eventually([&] {
    return sink->count({"Ingress health connection closed", "127.0.0.1:"}) == 1;
  }));

  ingress->start_drain();
  auto draining = curl("http", h, "GET", "/readyz");
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, "not ready");
  EXPECT_NE(curl("http", h, "GET", "/metrics").body.find("data_plane_ingress_ready 0\n"),
            std::string::npos);
}

TEST_F(IngressServerTest, TlsClientsThatLeaveBeforeTheirFirstByteAreLoggedOnlyWhenTheyReset) {
  auto ingress = make_ingress(loopback());
  start(main_listeners, ingress);
  const tcp::endpoint tls(asio::ip::make_address("127.0.0.1"), main_listeners.tls);
  asio::io_context io;
  {
    // Closes politely before saying anything: nothing to report.
    tcp::socket quiet(io);
    quiet.connect(tls);
    // Accepted and waiting for the first byte before the client leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    quiet.shutdown(tcp::socket::shutdown_both);
    quiet.close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    // Resets the connection: the debug event.
    tcp::socket reset(io);
    reset.connect(tls);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reset.set_option(asio::socket_base::linger(true, 0));
    reset.close();
  }
  ASSERT_TRUE(eventually([&] {
    return sink->count({"Ingress TLS peer closed before sending data"}) >= 1;
  })) << ::testing::PrintToString(sink->lines_with("127.0.0.1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto events = sink->matching({"Ingress TLS peer closed before sending data"});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_NE(events.front().find(R"("level":"DEBUG")"), std::string::npos) << events.front();
  EXPECT_NE(events.front().find(R"("event":"tls_handshake")"), std::string::npos) << events.front();
  EXPECT_EQ(sink->count({"Ingress TLS handshake denied"}), 0U);
}

TEST_F(IngressServerTest, ClientsOutsideTheAllowListAreClosedWhileHealthAnswers) {
  // Only a network loopback clients are not in.
  auto ingress = make_ingress({*config::IpNetwork::parse("10.0.0.0/8")});
  start(other_listeners, ingress);
  auto plain = curl("http", other_listeners.plain, "GET", "/nothing");
  EXPECT_NE(plain.exit_code, 0);
  EXPECT_EQ(plain.status, 0);
  auto tls = curl("https", other_listeners.tls, "GET", "/nothing");
  EXPECT_NE(tls.exit_code, 0);
  EXPECT_TRUE(eventually([&] {
    return sink->count({"Ingress ingress denied", R"("event":"ingress_acl")",
                        R"("reason":"source_outside_allowed_cidrs")", "127.0.0.1:"}) == 2;
  }));
  EXPECT_EQ(sink->count({"Ingress TLS handshake denied"}), 0U);
  auto health = curl("http", other_listeners.health, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(IngressPeer::request_metrics(*ingress).snapshot().total, 0U);
}

TEST(PeerText, NamesTheAddressAndPortAsTheLogsShowThem) {
  const std::pair<tcp::endpoint, std::string> cases[] = {
      {{asio::ip::make_address("127.0.0.1"), 8080}, "127.0.0.1:8080"},
      {{asio::ip::make_address("255.255.255.255"), 65535}, "255.255.255.255:65535"},
      {{asio::ip::make_address("0.0.0.0"), 0}, "0.0.0.0:0"},
      {{asio::ip::make_address("10.20.0.9"), 443}, "10.20.0.9:443"},
      {{asio::ip::make_address("::1"), 443}, "[::1]:443"},
      {{asio::ip::make_address("::ffff:10.0.0.1"), 80}, "[::ffff:10.0.0.1]:80"},
  };
  for (const auto& [endpoint, text] : cases) EXPECT_EQ(peer_text(endpoint), text);
}

}  // namespace
}  // namespace qor::ingress::server
