// qor-apiserver against the development control plane: environment creates
// through the management API, in the current and the legacy form and as an
// event stream, reaching running; a client that leaves mid-stream; repeated
// request ids; one completion line per request.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/devplane/devplane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/api/http_answer.hpp"
#include "tests/apiserver/process/process_harness.hpp"
#include "tests/net/http1/raw_client.hpp"

namespace qor::apiserver::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kKey(64, 'k');  // tenant t1
constexpr std::string_view kCurrent = "/api/environment/v1/environments";
constexpr std::string_view kLegacy = "/api/environment/create";
constexpr int kRunning = 3;  // ENVIRONMENT_STATE_RUNNING

// The log events of `server` whose message is `message`, waiting (bounded)
// until there are `count` of them.
std::vector<json> wait_events(const process::Server& server, std::string_view message,
                              std::size_t count, Clock::duration limit = 60s) {
  const auto until = Clock::now() + qor::testing::scaled(limit);
  for (;;) {
    std::vector<json> found;
    std::istringstream lines(server.out());
    for (std::string line; std::getline(lines, line);) {
      auto event = process::parse_event(line);
      if (!event.is_discarded() && event.value("message", "") == message) found.push_back(event);
    }
    if (found.size() >= count || Clock::now() >= until) return found;
    std::this_thread::sleep_for(20ms);
  }
}

class CreateThroughServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      server_->signal(SIGTERM);
      EXPECT_EQ(server_->wait_exit(), 0) << server_->err();
    }
    server_.reset();
    plane_.reset();
  }

  void start(std::chrono::milliseconds start_delay) {
    qor::testing::DevPlaneOptions options;
    options.keys[kKey] = qor::testing::ApiKeyIdentity{"t1", false, 0};
    options.start_delay = start_delay;
    plane_ = std::make_unique<qor::testing::DevPlane>(options);
    auto started = plane_->start();
    ASSERT_TRUE(started) << started.error();
    json config = {{"listen", "127.0.0.1:0"},
                   {"loopback_http", true},
                   {"coordinator_address", "http://" + plane_->address()},
                   {"internal_security", "network"},
                   {"rpc_timeout_seconds", 10},
                   {"cache_entries", 100},
                   {"auth_cache_ttl_seconds", 30},
                   {"ingress_mode", "standalone"}};
    process::Server::Options run;
    run.args = {"--config", scratch_.write("apiserver.json", config.dump())};
    run.env = {{"QOR_LOG_FORMAT", "json"}, {"QOR_LOG", std::nullopt}};
    server_ = std::make_unique<process::Server>(scratch_, std::move(run));
    port_ = server_->port();
    ASSERT_GT(port_, 0) << server_->err();
  }

  HttpAnswer post(std::string_view target, const json& body, const std::string& headers) {
    net::http1::test::RawClient client(static_cast<unsigned short>(port_), 120s);
    EXPECT_TRUE(
        client.send(post_text(target, body, "authorization: Bearer " + kKey + "\r\n" + headers)));
    EXPECT_TRUE(client.read_until_eof());
    return parse_answer(client.data());
  }

  int state_of(const std::string& id) const {
    for (const auto& e : plane_->environments()) {
      if (e.id == id) return e.state;
    }
    return -1;
  }

  process::Scratch scratch_;
  std::unique_ptr<qor::testing::DevPlane> plane_;
  std::unique_ptr<process::Server> server_;
  int port_ = -1;
};

const json kWeb = {{"name", "web"}, {"image", "registry.example/app:1"}};
const std::string kStream = "accept: text/event-stream\r\n";

TEST_F(CreateThroughServer, BothFormsAndTheStreamReachRunning) {
  start(300ms);
  auto plain = post(kCurrent, kWeb, "x-request-id: e2e-1\r\n");
  ASSERT_EQ(plain.status, 200) << plain.head << plain.body;
  const json result = plain.data();
  EXPECT_EQ(result["environmentId"], "default-web") << result;
  EXPECT_EQ(result["status"], "running") << result;
  EXPECT_EQ(state_of("default-web"), kRunning);

  auto legacy = post(kLegacy, {{"name", "old"}, {"image", "img"}, {"runtime", "execd"}},
                     "x-request-id: e2e-2\r\n" + kStream);
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_EQ(legacy.header("content-type"), "application/json");
  EXPECT_EQ(legacy.data(), json({{"instance_id", "default-old"}}));
  EXPECT_EQ(state_of("default-old"), kRunning);

  auto streamed =
      post(kCurrent, {{"name", "live"}, {"image", "img"}}, "x-request-id: e2e-3\r\n" + kStream);
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  EXPECT_EQ(streamed.header("x-request-id"), "e2e-3");
  // The final event carries exactly what a plain answer carries as its data.
  auto again = post(kCurrent, {{"name", "live"}, {"image", "img"}}, "x-request-id: e2e-3\r\n");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.data()["environmentId"], "default-live");
  EXPECT_EQ(streamed.body, accepted_event("e2e-3") + final_event(again.data()));
  EXPECT_EQ(state_of("default-live"), kRunning);
  EXPECT_EQ(plane_->create_calls(), 3u);

  // A contract failure is a plain 400, never a stream, and reaches nothing.
  auto refused = post(kCurrent, json::object(), "x-request-id: e2e-4\r\n" + kStream);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_EQ(refused.envelope()["message"], "image required");
  EXPECT_EQ(plane_->create_calls(), 3u);

  // One completion line per request; one stream line per streamed create.
  EXPECT_EQ(wait_events(*server_, "API request completed", 5).size(), 5u);
  auto stream_done = wait_events(*server_, "Environment create stream completed", 1);
  ASSERT_EQ(stream_done.size(), 1u);
  EXPECT_EQ(stream_done[0]["request_id"], "e2e-3");
  EXPECT_EQ(stream_done[0]["environment_id"], "default-live");
  EXPECT_EQ(stream_done[0]["succeeded"], true);
  EXPECT_EQ(stream_done[0]["status_code"], "OK");
}

// The control plane takes longer than one heartbeat interval to start the
// environment; a second client leaves right after "accepted".
TEST_F(CreateThroughServer, SlowControlPlaneHeartbeatsAndAClientThatLeaves) {
  start(12s);
  auto left = std::async(std::launch::async, [&] {
    net::http1::test::RawClient client(static_cast<unsigned short>(port_), 60s);
    EXPECT_TRUE(client.send(
        post_text(kCurrent, {{"name", "left"}, {"image", "img"}},
                  "authorization: Bearer " + kKey + "\r\nx-request-id: gone\r\n" + kStream)));
    EXPECT_TRUE(client.read_until("event: accepted"));
  });  // the client closes as soon as it has seen "accepted"
  auto streamed = post(kCurrent, kWeb, "x-request-id: slow\r\n" + kStream);
  left.get();
  ASSERT_EQ(streamed.status, 200);
  const std::string last =
      final_event({{"environmentId", "default-web"}, {"requestId", "slow"}, {"status", "running"}});
  auto beats = heartbeats_between(streamed.body, accepted_event("slow"), last);
  ASSERT_TRUE(beats) << streamed.body;
  EXPECT_GE(*beats, 1u);

  // The create of the client that left still ran to its end.
  auto done = wait_events(*server_, "Environment create stream completed", 2);
  ASSERT_EQ(done.size(), 2u);
  for (const auto& event : done) EXPECT_EQ(event["succeeded"], true) << event;
  EXPECT_EQ(state_of("default-left"), kRunning);
  EXPECT_EQ(plane_->create_calls(), 2u);
  // Its outcome is kept for a repeat of the same request id: no new create.
  auto repeat = post(kCurrent, {{"name", "left"}, {"image", "img"}}, "x-request-id: gone\r\n");
  ASSERT_EQ(repeat.status, 200) << repeat.body;
  EXPECT_EQ(repeat.data()["environmentId"], "default-left");
  EXPECT_EQ(plane_->create_calls(), 2u);
}

}  // namespace
}  // namespace qor::apiserver::testing
