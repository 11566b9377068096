// The create endpoint served on loopback through the request pipeline and the
// router, over the real environment service and create contract, against the
// gRPC++ test control plane: plain and legacy envelopes, the event stream byte
// for byte, heartbeats, a client that leaves mid-stream, contract failures,
// repeated request ids and the completion log lines.

#include <gtest/gtest.h>

#include <regex>

#include "apiserver/api/create_handler.hpp"
#include "apiserver/api/serve.hpp"
#include "observability/logging.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/api/http_answer.hpp"
#include "tests/apiserver/environment/environment_service_fixture.hpp"
#include "tests/net/http1/raw_client.hpp"
#include "tests/net/http1/server_fixture.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::apiserver::testing {
namespace {

namespace http1 = net::http1;
namespace logging = observability::logging;
using nlohmann::json;

// "authorization: <tenant>" is that tenant's key; no header is refused.
class TenantAuth final : public api::Authenticator {
 public:
  asio::awaitable<std::expected<api::Caller, Status>> authenticate(const http1::RequestHead& head,
                                                                   std::string_view) override {
    const auto key = std::string(head["authorization"]);
    if (key.empty()) co_return std::unexpected(make_status(StatusCode::Unauthenticated, "no key"));
    api::Caller caller{key, false};
    co_return caller;
  }
};

class CaptureSink final : public logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(record);
  }
  std::vector<std::string> matching(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string request_text(std::string_view target, const json& body, std::string_view headers) {
  return post_text(target, body, "authorization: t1\r\n" + std::string(headers));
}

constexpr std::string_view kCurrent = "/api/environment/v1/environments";
constexpr std::string_view kLegacy = "/api/environment/create";
constexpr std::string_view kStream = "accept: text/event-stream\r\n";

std::string final_running(const std::string& env, const std::string& id) {
  return final_event(json{{"environmentId", env}, {"requestId", id}, {"status", "running"}});
}

// The plane's link, except that sending a create throws.
class ThrowingLink final : public es::CreateLink {
 public:
  explicit ThrowingLink(std::shared_ptr<es::CreateLink> inner) : inner_(std::move(inner)) {}
  asio::awaitable<StatusOr<control::GetEnvironmentResponse>> owner(
      const CallContext& context, const std::string& environment_id,
      const control::CallerContext& caller, bool refresh) override {
    co_return co_await inner_->owner(context, environment_id, caller, refresh);
  }
  asio::awaitable<std::optional<control::NodeEndpoint>> select_node(
      const control::EnvironmentSpec& spec) override {
    co_return co_await inner_->select_node(spec);
  }
  asio::awaitable<StatusOr<control::EnvironmentResult>> coordinator_create(
      const CallContext&, const control::CreateEnvironmentRequest&,
      std::chrono::nanoseconds) override {
    throw std::runtime_error("create transport fault");
    co_return std::unexpected(make_status(StatusCode::Internal, "unreachable"));
  }
  asio::awaitable<StatusOr<control::EnvironmentResult>> node_create(
      const CallContext&, const std::string&, const control::LocalEnvironmentCreateRequest&,
      std::chrono::nanoseconds) override {
    throw std::runtime_error("create transport fault");
    co_return std::unexpected(make_status(StatusCode::Internal, "unreachable"));
  }
  StatusOr<std::optional<control::GetEnvironmentResponse>> local_owner(
      const control::NodeEndpoint& node, const control::EnvironmentResult& result) override {
    return inner_->local_owner(node, result);
  }
  asio::awaitable<StatusOr<void>> put_owner(const control::GetEnvironmentResponse& owner) override {
    co_return co_await inner_->put_owner(owner);
  }

 private:
  std::shared_ptr<es::CreateLink> inner_;
};

class CreateEndpointTest : public EnvironmentServiceTest {
 protected:
  void SetUp() override {
    EnvironmentServiceTest::SetUp();
    for (const char* name : {"QOR_LOG", "NO_COLOR"}) ::unsetenv(name);
    ::setenv("QOR_LOG_FORMAT", "json", 1);
    auto built = logging::build("qor-test", false, sink_);
    ASSERT_TRUE(built);
    guard_ = std::move(built->guard);
    previous_ = logging::SubscriberPeer::replace_global(built->subscriber);

    es::EnvironmentService::Parts parts;
    parts.link = link_;
    parts.operations = operations_;
    parts.clock = clock_.clock();
    service_ = es::EnvironmentService::make(io_.get_executor(), std::move(parts));
  }

  void TearDown() override {
    // Every streamed create must have ended: its task holds the service.
    server_.reset();
    logging::SubscriberPeer::replace_global(previous_);
    ::unsetenv("QOR_LOG_FORMAT");
    EnvironmentServiceTest::TearDown();
  }

  // The service again, over `link`.
  void relink(std::shared_ptr<es::CreateLink> link) {
    es::EnvironmentService::Parts parts;
    parts.link = std::move(link);
    parts.operations = operations_;
    parts.clock = clock_.clock();
    service_ = es::EnvironmentService::make(io_.get_executor(), std::move(parts));
  }

  void serve(std::chrono::milliseconds heartbeat = std::chrono::seconds(10),
             std::shared_ptr<api::CreateStreams> streams = nullptr) {
    std::map<api::Route, api::RouteHandler> handlers;
    (void)api::add_create_routes(handlers, service_, {heartbeat}, std::move(streams));
    // On the service's context, as in the server process.
    server_ = std::make_unique<http1::test::ServerFixture>(
        io_.get_executor(), std::make_shared<api::Pipeline>(std::make_shared<api::TableRouter>(
                                std::make_shared<TenantAuth>(), std::move(handlers))));
  }

  HttpAnswer post(std::string_view target, const json& body, std::string_view headers = "") {
    http1::test::RawClient client(server_->port(), std::chrono::seconds(60));
    EXPECT_TRUE(client.send(request_text(target, body, headers)));
    EXPECT_TRUE(client.read_until_eof());
    return parse_answer(client.data());
  }

  // Ends the server and waits (bounded) until its last connections let go
  // of the routes: the service's only holder is the test again.
  void end_server() {
    server_.reset();
    for (int i = 0; i < qor::testing::scaled(1000) && service_.use_count() != 1; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service_.use_count(), 1);
  }

  // No line of the log so far is an ERROR.
  void expect_no_error() const {
    const auto errors = sink_->matching(R"("level":"ERROR")");
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  }

  // From here the log keeps DEBUG records too.
  void log_debug() {
    ::setenv("QOR_LOG", "debug", 1);
    auto built = logging::build("qor-test", false, sink_);
    ::unsetenv("QOR_LOG");
    ASSERT_TRUE(built);
    guard_ = std::move(built->guard);
    (void)logging::SubscriberPeer::replace_global(built->subscriber);
  }

  // Waits (bounded) until `count` log lines hold `text`.
  std::vector<std::string> wait_for_log(std::string_view text, std::size_t count) {
    for (int i = 0; i < qor::testing::scaled(3000); ++i) {
      auto lines = sink_->matching(text);
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(10ms);
    }
    return sink_->matching(text);
  }

  std::vector<control::CreateEnvironmentRequest> sent_creates() {
    std::vector<control::CreateEnvironmentRequest> out;
    for (const auto& call : plane_.calls(kCreatePath)) {
      auto decoded = proto::decode<control::CreateEnvironmentRequest>(call.request);
      EXPECT_TRUE(decoded);
      if (decoded) out.push_back(std::move(*decoded));
    }
    return out;
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<logging::Subscriber> previous_;
  logging::LoggingGuard guard_;
  std::unique_ptr<http1::test::ServerFixture> server_;
};

const json kWeb = {{"name", "web"}, {"image", "registry.example/app:1"}};

TEST_F(CreateEndpointTest, PlainAndLegacyEnvelopes) {
  serve();
  auto plain = post(kCurrent, kWeb, "x-request-id: r1\r\n");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.header("content-type"), "application/json");
  EXPECT_EQ(plain.header("x-request-id"), "r1");
  EXPECT_EQ(plain.envelope()["code"], 200);
  EXPECT_EQ(plain.envelope()["message"], "");
  EXPECT_EQ(plain.data(), running("default-web", "r1"));

  // Legacy runtime names fall back to the default runtime; the legacy form
  // never streams and answers only the instance id.
  json legacy = {{"name", "old"}, {"image", "img"}, {"runtime", "qor-execd"}};
  auto old = post(kLegacy, legacy, std::string("x-request-id: r2\r\n") + std::string(kStream));
  ASSERT_EQ(old.status, 200) << old.body;
  EXPECT_EQ(old.header("content-type"), "application/json");
  EXPECT_EQ(old.data(), json({{"instance_id", "default-old"}}));

  // Another letter case is not a legacy name: the contract gets it as it is.
  json cased = {{"name", "cased"}, {"image", "img"}, {"runtime", "Rust"}};
  ASSERT_EQ(post(kLegacy, cased, "x-request-id: r3\r\n").status, 200);
  // On the current form the legacy names are runtimes like any other.
  json kept = {{"name", "kept"}, {"image", "img"}, {"runtime", "rust"}};
  ASSERT_EQ(post(kCurrent, kept, "x-request-id: r4\r\n").status, 200);

  auto sent = sent_creates();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].spec->id, "default-web");
  EXPECT_EQ(sent[0].spec->tenant_id, "t1");
  EXPECT_EQ(sent[1].spec->id, "default-old");
  EXPECT_EQ(sent[1].spec->runtime_class, sent[0].spec->runtime_class);
  EXPECT_EQ(sent[2].spec->runtime_class, "Rust");
  EXPECT_EQ(sent[3].spec->runtime_class, "rust");
}

TEST_F(CreateEndpointTest, ContractFailureIsAPlainErrorNeverAStream) {
  serve();
  const std::pair<std::string_view, json> cases[] = {
      {kCurrent, json::object()},
      {kLegacy, json::object()},
      {kCurrent, {{"image", "img"}, {"cpu", 1.5}}},
  };
  for (const auto& [target, body] : cases) {
    auto answer = post(target, body, std::string("x-request-id: bad\r\n") + std::string(kStream));
    SCOPED_TRACE(answer.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    const auto envelope = answer.envelope();
    EXPECT_EQ(envelope["code"], 400);
    EXPECT_TRUE(envelope["data"].is_null());
    EXPECT_EQ(envelope["message"], body.empty() ? "image required" : "invalid create request");
    // Nothing was created, and no environment id is named.
    EXPECT_EQ(envelope["error"]["outcome"], "not_started");
    EXPECT_FALSE(envelope["error"].contains("environmentId"));
  }
  EXPECT_TRUE(plane_.calls(kCreatePath).empty());
  EXPECT_TRUE(sink_->matching("Environment create stream completed").empty());
}

TEST_F(CreateEndpointTest, StreamFromAcceptedToFinal) {
  serve();
  auto answer = post(kCurrent, kWeb, std::string("x-request-id: s1\r\n") + std::string(kStream));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.header("cache-control"), "no-cache");
  EXPECT_EQ(answer.header("x-accel-buffering"), "no");
  EXPECT_EQ(answer.header("x-request-id"), "s1");
  EXPECT_EQ(answer.header("content-length"), "<none>");
  EXPECT_EQ(answer.body, accepted_event("s1") + final_running("default-web", "s1"));
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);

  auto done = wait_for_log("Environment create stream completed", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(R"("target":"qor_apiserver::http")"), std::string::npos) << done[0];
  EXPECT_NE(done[0].find(R"("message":"Environment create stream completed",)"
                         R"("event":"environment_create_stream_completed","request_id":"s1",)"
                         R"("environment_id":"default-web","duration_ms":)"),
            std::string::npos)
      << done[0];
  EXPECT_NE(done[0].find(R"("succeeded":true,"status_code":"OK")"), std::string::npos) << done[0];
  // The request itself is logged once, as a 200, when the stream's head is ready.
  auto requests = sink_->matching("API request completed");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"("status":200)"), std::string::npos) << requests[0];
}

TEST_F(CreateEndpointTest, HeartbeatsWhileTheControlPlaneIsSlow) {
  serve(100ms);
  store_.delay_ms = 450;
  auto answer = post(kCurrent, kWeb, std::string("x-request-id: slow\r\n") + std::string(kStream));
  ASSERT_EQ(answer.status, 200);
  auto beats =
      heartbeats_between(answer.body, accepted_event("slow"), final_running("default-web", "slow"));
  ASSERT_TRUE(beats) << answer.body;
  EXPECT_GE(*beats, 1u);
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
}

TEST_F(CreateEndpointTest, FailedCreateEndsWithTheErrorEvent) {
  serve();
  struct Case {
    int code;
    const char* id;
    int error_code;
    const char* status;
    const char* detail_code;
    const char* description;
  };
  const Case cases[] = {
      {4, "f-deadline", 504, "timeout", "DEADLINE_EXCEEDED",
       "Deadline expired before operation could complete"},
      {8, "f-exhausted", 429, "failed", "RESOURCE_EXHAUSTED", "Some resource has been exhausted"},
      {3, "f-invalid", 400, "failed", "INVALID_ARGUMENT", "Client specified an invalid argument"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    plane_.enqueue(kCreatePath, qor::testing::Reply::failure(c.code, "control plane says no"));
    json body = {{"name", c.id}, {"image", "img"}};
    auto answer =
        post(kCurrent, body, "x-request-id: " + std::string(c.id) + "\r\n" + std::string(kStream));
    ASSERT_EQ(answer.status, 200);
    const auto first = accepted_event(c.id);
    ASSERT_TRUE(answer.body.starts_with(first + "event: final\ndata: ")) << answer.body;
    ASSERT_TRUE(answer.body.ends_with("\n\n"));
    const auto data = json::parse(answer.body.substr(first.size() + 19));
    EXPECT_EQ(data["errorCode"], c.error_code);
    EXPECT_EQ(data["status"], c.status);
    EXPECT_EQ(data["requestId"], c.id);
    EXPECT_EQ(data["message"], "control plane says no");
    EXPECT_EQ(data["error"]["code"], c.detail_code);
    EXPECT_EQ(data["error"]["environmentId"], "default-" + std::string(c.id));
    EXPECT_FALSE(data["error"].contains("operationId"));

    auto logged = wait_for_log("Environment create stream completed", ++n);
    ASSERT_EQ(logged.size(), n);
    EXPECT_NE(logged.back().find(R"("succeeded":false,"status_code":")" +
                                 std::string(c.description) + "\""),
              std::string::npos)
        << logged.back();
  }
}

TEST_F(CreateEndpointTest, ACreateThatThrowsStillEndsTheStreamWithAnInternalError) {
  relink(std::make_shared<ThrowingLink>(link_));
  serve(50ms);
  auto answer = post(kCurrent, kWeb, std::string("x-request-id: boom\r\n") + std::string(kStream));
  ASSERT_EQ(answer.status, 200);
  const auto first = accepted_event("boom");
  ASSERT_TRUE(answer.body.starts_with(first)) << answer.body;
  // Whatever heartbeats came, the body ends with "final" and nothing after it.
  const auto at = answer.body.find("event: final\ndata: ");
  ASSERT_NE(at, std::string::npos) << answer.body;
  const auto data = json::parse(answer.body.substr(at + 19), nullptr, false);
  ASSERT_TRUE(data.is_object()) << answer.body;
  EXPECT_EQ(data["errorCode"], 500);
  EXPECT_EQ(data["status"], "failed");
  EXPECT_EQ(data["requestId"], "boom");
  // Whether the control plane got the create is not known.
  EXPECT_EQ(data["error"]["code"], "OUTCOME_UNKNOWN");
  auto logged = wait_for_log("Environment create stream completed", 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("succeeded":false)"), std::string::npos) << logged[0];
  // Between the two events only heartbeats.
  const auto beats = answer.body.substr(first.size(), at - first.size());
  EXPECT_EQ(beats.find("event:"), std::string::npos) << beats;
}

// A create whose dispatch throws answers as it always did ("internal error",
// outcome unknown), plain, legacy and streamed, and leaves exactly one ERROR
// line naming what was thrown: the client's answer says nothing of it.
TEST_F(CreateEndpointTest, ACreateThatThrowsLeavesOneErrorLineNamingWhatWasThrown) {
  relink(std::make_shared<ThrowingLink>(link_));
  serve();
  struct Case {
    std::string_view target;
    std::string id;
    bool stream;
    int status;
    std::string body;
  };
  // The envelope of a create whose outcome is unknown.
  const auto unknown = [](const std::string& id) {
    return json{{"code", "OUTCOME_UNKNOWN"},
                {"environmentId", "default-" + id},
                {"outcome", "unknown"},
                {"requestId", id},
                {"retry", "same_operation"}};
  };
  const auto plain = [&](const std::string& id) {
    return json{
        {"code", 500}, {"data", nullptr}, {"error", unknown(id)}, {"message", "internal error"}}
        .dump();
  };
  const auto streamed = [&](const std::string& id) {
    return accepted_event(id) + final_event(json{{"error", unknown(id)},
                                                 {"errorCode", 500},
                                                 {"message", "internal error"},
                                                 {"requestId", id},
                                                 {"status", "failed"}});
  };
  const Case cases[] = {
      {kCurrent, "thrown-plain", false, 500, plain("thrown-plain")},
      {kLegacy, "thrown-legacy", false, 500, plain("thrown-legacy")},
      {kCurrent, "thrown-stream", true, 200, streamed("thrown-stream")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json body = {{"name", c.id}, {"image", "img"}};
    auto answer = post(c.target, body,
                       "x-request-id: " + c.id + "\r\n" + std::string(c.stream ? kStream : ""));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // Each report comes before a line waited for here: a plain request's
  // completion, the stream's end.
  ASSERT_EQ(wait_for_log("API request completed", std::size(cases)).size(), std::size(cases));
  ASSERT_EQ(wait_for_log("Environment create stream completed", 1).size(), 1u);
  const auto errors = sink_->matching(R"("level":"ERROR")");
  ASSERT_EQ(errors.size(), std::size(cases)) << ::testing::PrintToString(errors);
  for (const auto& line : errors) {
    EXPECT_NE(
        line.find(R"("message":"environment create failed","error":"create transport fault")"),
        std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("target":"qor_apiserver_process")"), std::string::npos) << line;
  }
}

TEST_F(CreateEndpointTest, ClientLeavingMidStreamDoesNotCancelTheCreate) {
  serve();
  store_.delay_ms = 500;
  {
    http1::test::RawClient client(server_->port());
    ASSERT_TRUE(client.send(request_text(
        kCurrent, kWeb, std::string("x-request-id: gone\r\n") + std::string(kStream))));
    ASSERT_TRUE(client.read_until("event: accepted"));
  }  // the client closes here, long before the control plane answers
  auto done = wait_for_log("Environment create stream completed", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(R"("succeeded":true)"), std::string::npos) << done[0];
  ASSERT_EQ(plane_.calls(kCreatePath).size(), 1u);

  // The outcome is there for a repeat of the same request id.
  store_.delay_ms = 0;
  auto repeat = post(kCurrent, kWeb, "x-request-id: gone\r\n");
  ASSERT_EQ(repeat.status, 200) << repeat.body;
  EXPECT_EQ(repeat.data(), running("default-web", "gone"));
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
}

// The routes own the creates they stream. A create still running for a
// client that left, when the route table goes with its server, is cancelled
// (the control plane sees its call cancelled) and its task lets go of the
// service, instead of running on for the hour its budget allows. Repeated:
// the cancellation meets the task at whichever wait it has reached.
TEST_F(CreateEndpointTest, TheRoutesEndCancelsTheCreatesTheyStillStream) {
  store_.delay_ms = 3'600'000;
  const json held = {{"name", "held"}, {"image", "img"}, {"createTimeoutSeconds", 3600}};
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    serve();
    const std::string id = "held-" + std::to_string(round);
    {
      http1::test::RawClient client(server_->port());
      ASSERT_TRUE(client.send(
          request_text(kCurrent, held, "x-request-id: " + id + "\r\n" + std::string(kStream))));
      ASSERT_TRUE(client.read_until("event: accepted"));
    }  // the client leaves; the create goes on
    ASSERT_TRUE(plane_.wait_for_calls(kCreatePath, round + 1, qor::testing::scaled(20s)));
    server_.reset();
    bool released = false;
    for (int i = 0; i < qor::testing::scaled(1000) && !released; ++i) {
      released = service_.use_count() == 1 && plane_.calls(kCreatePath).at(round).cancelled;
      if (!released) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(released) << "service holders " << service_.use_count();
  }
  // A cancelled create is no failure: no ERROR line, no completion line.
  expect_no_error();
  EXPECT_TRUE(sink_->matching("Environment create stream completed").empty());
}

// The process stops the streamed creates before it ends: the stop cancels
// each (the control plane sees its call cancelled) and returns once every
// task, its heartbeat included, has ended and let go of the service, while
// the routes still stand. Repeated, as above; a create streaming to a client
// that stays is stopped alike, its stream ending without "final".
TEST_F(CreateEndpointTest, TheStopOfTheCreateStreamsCancelsAndJoinsThem) {
  store_.delay_ms = 3'600'000;
  // Two environments: a second create of the same one would wait for the
  // first instead of calling the control plane.
  const json held = {{"name", "held"}, {"image", "img"}, {"createTimeoutSeconds", 3600}};
  const json other = {{"name", "other"}, {"image", "img"}, {"createTimeoutSeconds", 3600}};
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto streams = std::make_shared<api::CreateStreams>();
    serve(50ms, streams);
    const long holders = service_.use_count();  // the fixture and the routes
    const std::string left = "left-" + std::to_string(round);
    {
      http1::test::RawClient client(server_->port());
      ASSERT_TRUE(client.send(
          request_text(kCurrent, held, "x-request-id: " + left + "\r\n" + std::string(kStream))));
      ASSERT_TRUE(client.read_until("event: accepted"));
    }  // the client leaves; the create goes on
    http1::test::RawClient staying(server_->port(), qor::testing::scaled(60s));
    const std::string kept = "kept-" + std::to_string(round);
    ASSERT_TRUE(staying.send(
        request_text(kCurrent, other, "x-request-id: " + kept + "\r\n" + std::string(kStream))));
    ASSERT_TRUE(staying.read_until(": heartbeat"));
    ASSERT_TRUE(plane_.wait_for_calls(kCreatePath, 2 * round + 2, qor::testing::scaled(20s)));
    EXPECT_EQ(streams->running(), 2u);

    const auto bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(qor::testing::scaled(10s));
    EXPECT_TRUE(run(streams->stop_within(bound)));
    EXPECT_EQ(streams->running(), 0u);
    // Both tasks let go of the service at once, the routes still holding it.
    EXPECT_EQ(service_.use_count(), holders);
    bool cancelled = false;
    for (int i = 0; i < qor::testing::scaled(1000) && !cancelled; ++i) {
      cancelled = plane_.calls(kCreatePath).at(2 * round).cancelled &&
                  plane_.calls(kCreatePath).at(2 * round + 1).cancelled;
      if (!cancelled) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(cancelled);
    ASSERT_TRUE(staying.read_until_eof());
    EXPECT_EQ(staying.data().find("event: final"), std::string::npos) << staying.data();
    // The server's last connections let go of their routes too before the
    // next round counts the holders again.
    end_server();
    if (HasFatalFailure()) return;
  }
  expect_no_error();
  EXPECT_TRUE(sink_->matching("Environment create stream completed").empty());
}

// A second create of the same environment (another request id) waits for
// the first; the stop of the create streams cancels both while they wait. A
// cancellation the stop caused is no failure an operator must act on: no
// ERROR, and the waiting create's cancellation is noted at DEBUG, as the rest
// of a stop's cancellations are. Repeated.
TEST_F(CreateEndpointTest, ACreateTheStopCancelsIsNotedAtDebugNeverAsAnError) {
  log_debug();
  store_.delay_ms = 3'600'000;
  const json same = {{"name", "held"}, {"image", "img"}, {"createTimeoutSeconds", 3600}};
  constexpr std::size_t kRounds = 3;
  for (std::size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto streams = std::make_shared<api::CreateStreams>();
    serve(50ms, streams);
    const std::string first = "first-" + std::to_string(round);
    const std::string second = "second-" + std::to_string(round);
    http1::test::RawClient one(server_->port(), qor::testing::scaled(60s));
    ASSERT_TRUE(one.send(
        request_text(kCurrent, same, "x-request-id: " + first + "\r\n" + std::string(kStream))));
    ASSERT_TRUE(one.read_until(": heartbeat"));
    ASSERT_TRUE(plane_.wait_for_calls(kCreatePath, round + 1, qor::testing::scaled(20s)));
    http1::test::RawClient two(server_->port(), qor::testing::scaled(60s));
    ASSERT_TRUE(two.send(
        request_text(kCurrent, same, "x-request-id: " + second + "\r\n" + std::string(kStream))));
    ASSERT_TRUE(two.read_until(": heartbeat"));
    EXPECT_EQ(streams->running(), 2u);
    // The second waits for the first: it has sent nothing.
    EXPECT_EQ(plane_.calls(kCreatePath).size(), round + 1);

    const auto bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(qor::testing::scaled(10s));
    EXPECT_TRUE(run(streams->stop_within(bound)));
    EXPECT_EQ(streams->running(), 0u);
    ASSERT_TRUE(one.read_until_eof());
    ASSERT_TRUE(two.read_until_eof());
    end_server();
    if (HasFatalFailure()) return;
  }
  expect_no_error();
  const auto noted = sink_->matching(R"("message":"environment create cancelled")");
  ASSERT_EQ(noted.size(), kRounds) << ::testing::PrintToString(noted);
  for (std::size_t round = 0; round < kRounds; ++round) {
    const std::string id = R"("request_id":"second-)" + std::to_string(round) + "\"";
    EXPECT_EQ(std::count_if(noted.begin(), noted.end(),
                            [&](const std::string& line) {
                              return line.find(id) != std::string::npos &&
                                     line.find(R"("level":"DEBUG")") != std::string::npos;
                            }),
              1)
        << id;
  }
}

TEST_F(CreateEndpointTest, RepeatedRequestIdCreatesOnce) {
  serve();
  store_.delay_ms = 300;
  const std::string id = "x-request-id: once\r\n";
  auto streamed = std::async(std::launch::async,
                             [&] { return post(kCurrent, kWeb, id + std::string(kStream)); });
  auto plain = std::async(std::launch::async, [&] { return post(kCurrent, kWeb, id); });
  auto legacy_repeat = std::async(std::launch::async, [&] { return post(kLegacy, kWeb, id); });

  auto s = streamed.get();
  EXPECT_EQ(s.body, accepted_event("once") + final_running("default-web", "once"));
  auto p = plain.get();
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.data(), running("default-web", "once"));
  auto l = legacy_repeat.get();
  ASSERT_EQ(l.status, 200) << l.body;
  EXPECT_EQ(l.data(), json({{"instance_id", "default-web"}}));
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);

  // The same id with another body is refused as a write that may have happened.
  json other = {{"name", "web"}, {"image", "registry.example/app:2"}};
  auto refused = post(kCurrent, other, id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.envelope()["message"], "request ID reused with different arguments");
  EXPECT_EQ(refused.envelope()["error"]["environmentId"], "default-web");
  auto too_long = post(kCurrent, kWeb, "x-request-id: " + std::string(257, 'a') + "\r\n");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.envelope()["message"], "request ID too long");
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);

  // One completion line per request, one stream line per streamed create.
  EXPECT_EQ(wait_for_log("API request completed", 5).size(), 5u);
  EXPECT_EQ(wait_for_log("Environment create stream completed", 1).size(), 1u);
}

}  // namespace
}  // namespace qor::apiserver::testing
