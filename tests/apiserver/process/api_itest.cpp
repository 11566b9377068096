// The management API of the real qor-apiserver binary against the
// development control plane: keys are verified there, a known route
// answers, an unknown one is 404, and refused keys are 401; every read route
// answers with the plane's data, and a key created through the API
// authenticates at once.

#include <gtest/gtest.h>

#include "testing/devplane/devplane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/process/process_harness.hpp"

namespace {

using namespace qor::apiserver::testing::process;

struct Answer {
  int status = 0;
  std::string response;
  json body;
};

// A standalone API server's configuration against the development control plane.
json config_for(const qor::testing::DevPlane& plane) {
  return {{"listen", "127.0.0.1:0"},
          {"loopback_http", true},
          {"coordinator_address", "http://" + plane.address()},
          {"internal_security", "network"},
          {"rpc_timeout_seconds", 10},
          {"cache_entries", 100},
          {"auth_cache_ttl_seconds", 60},
          {"ingress_mode", "standalone"}};
}

// The API server against `plane`, its configuration in `scratch`, logging
// JSON events.
Server::Options json_logging(const qor::testing::DevPlane& plane, const Scratch& scratch) {
  return {{"--config", scratch.write("c.json", config_for(plane).dump())},
          {{"QOR_LOG_FORMAT", "json"}}};
}

// One request on a connection of its own.
Answer request(int port, const std::string& method, const std::string& target,
               const std::string& headers, const std::string& body = "") {
  Client client(port);
  Answer answer;
  const std::string length =
      body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!client.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + length + "\r\n" +
                   body)) {
    return answer;
  }
  answer.response = client.read_response();
  if (answer.response.size() < 12) return answer;
  answer.status = std::stoi(answer.response.substr(9, 3));
  answer.body =
      json::parse(answer.response.substr(answer.response.find("\r\n\r\n") + 4), nullptr, false);
  return answer;
}

TEST(ApiServerApi, KeysAreVerifiedByTheControlPlane) {
  const std::string admin(64, 'a');
  const std::string tenant(40, 't');
  const std::string expired(40, 'e');
  qor::testing::DevPlaneOptions options;
  options.keys[admin] = qor::testing::ApiKeyIdentity{"dev-tenant", true, 0};
  options.keys[tenant] = qor::testing::ApiKeyIdentity{"t1", false, 0};
  options.keys[expired] = qor::testing::ApiKeyIdentity{"t2", false, 1};
  qor::testing::DevPlane plane(options);
  auto started = plane.start();
  ASSERT_TRUE(started) << started.error();

  Scratch scratch;
  Server server(scratch, json_logging(plane, scratch));
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  // A known route answers once the key is verified.
  auto known = request(port, "GET", "/api/environment/v1/capabilities",
                       "Authorization: Bearer " + admin + "\r\nx-request-id: cap-1\r\n");
  EXPECT_EQ(known.status, 200) << known.response;
  EXPECT_EQ(known.body, json::parse(R"({"capabilities":["workload-probes-v1"]})"));
  EXPECT_NE(known.response.find("x-request-id: cap-1\r\n"), std::string::npos);

  // An unknown route is 404 after authentication.
  auto unknown =
      request(port, "GET", "/api/environment/v1/nope", "x-auth-token: " + tenant + "\r\n");
  EXPECT_EQ(unknown.status, 404) << unknown.response;
  EXPECT_EQ(unknown.body["message"], "route not found");
  // With a body the route is refused only once the body has been read: a
  // malformed one is refused as such, a well-formed one gets the 404.
  auto malformed =
      request(port, "POST", "/api/environment/v1/nope", "x-auth-token: " + tenant + "\r\n", "{x");
  EXPECT_EQ(malformed.status, 400) << malformed.response;
  auto with_body =
      request(port, "POST", "/api/environment/v1/nope", "x-auth-token: " + tenant + "\r\n", "{}");
  EXPECT_EQ(with_body.status, 404) << with_body.response;
  EXPECT_EQ(with_body.body["message"], "route not found");

  // The administrator gate uses the flag the control plane gave.
  auto gated = request(port, "GET", "/global-scheduler/scheduling_queue",
                       "x-auth-token: " + tenant + "\r\n");
  EXPECT_EQ(gated.status, 403) << gated.response;
  EXPECT_EQ(gated.body["message"], "administrator required");

  // Refused keys: unknown to the control plane, expired, too short, none.
  const std::vector<std::string> refused = {
      "Authorization: Bearer " + std::string(40, 'u') + "\r\n",
      "Authorization: Bearer " + expired + "\r\n",
      "x-auth: short\r\n",
      "",
  };
  for (const auto& headers : refused) {
    auto a = request(port, "GET", "/api/environment/v1/capabilities", headers);
    EXPECT_EQ(a.status, 401) << headers << a.response;
    EXPECT_EQ(a.body["message"], "authentication failed");
    EXPECT_EQ(a.body["error"]["code"], "UNAUTHENTICATED");
  }

  // One completion event per request, with its status; no key text in the log.
  auto event = server.wait_for_event("\"status\":403");
  ASSERT_TRUE(event) << server.out();
  EXPECT_EQ((*event)["message"], "API request completed");
  EXPECT_EQ((*event)["route"], "/global-scheduler/*");
  EXPECT_EQ((*event)["method"], "GET");
  EXPECT_EQ(std::string((*event)["trace_id"]).size(), 32u);
  EXPECT_EQ(std::string((*event)["span_id"]).size(), 16u);
  EXPECT_EQ(server.wait_for_events("API request completed", 9), 9u);
  const std::string out = server.out();
  for (const auto& key : {admin, tenant, expired}) EXPECT_EQ(out.find(key), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// The first request has the control plane verify the key; the next ones
// find it cached, so their caller is known at once and the answer for a
// route that does not exist is made without the routing coroutine. Every
// answer is the same, whole, on one kept connection, each with its
// completion event.
TEST(ApiServerApi, AnUnknownRouteForACachedKeyGetsTheWholeNotFoundAnswer) {
  const std::string tenant(40, 't');
  qor::testing::DevPlaneOptions options;
  options.keys[tenant] = qor::testing::ApiKeyIdentity{"t1", false, 0};
  qor::testing::DevPlane plane(options);
  auto started = plane.start();
  ASSERT_TRUE(started) << started.error();
  Scratch scratch;
  Server server(scratch, json_logging(plane, scratch));
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  Client client(port);
  for (const std::string id : {"nope-1", "nope-2", "nope-3"}) {
    ASSERT_TRUE(client.send("GET /api/environment/v1/nope HTTP/1.1\r\nHost: x\r\nx-auth-token: " +
                            tenant + "\r\nx-request-id: " + id + "\r\n\r\n"));
    const std::string envelope =
        R"({"code":404,"data":null,"error":{"code":"NOT_FOUND","outcome":"terminal",)"
        R"("requestId":")" +
        id + R"(","retry":"never"},"message":"route not found"})";
    EXPECT_EQ(client.read_response(),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nx-request-id: " + id +
                  "\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
  }
  auto event = server.wait_for_event("\"status\":404");
  ASSERT_TRUE(event) << server.out();
  EXPECT_EQ((*event)["message"], "API request completed");
  EXPECT_EQ((*event)["route"], "/api/environment/*");
  EXPECT_EQ(server.wait_for_events("API request completed", 3), 3u);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

TEST(ApiServerApi, ReadRoutesAnswerWithTheControlPlanesData) {
  const std::string admin(64, 'a');
  qor::testing::DevPlaneOptions options;
  options.keys[admin] = qor::testing::ApiKeyIdentity{"dev-tenant", true, 0};
  options.nodes = 2;
  qor::testing::DevPlane plane(options);
  auto started = plane.start();
  ASSERT_TRUE(started) << started.error();

  Scratch scratch;
  Server server(scratch, json_logging(plane, scratch));
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();
  const std::string as_admin = "Authorization: Bearer " + admin + "\r\n";

  // The directories fill from the plane's watches shortly after start-up.
  const auto until = Clock::now() + qor::testing::scaled(30s);
  while (Clock::now() < until &&
         (request(port, "GET", "/api/environment/v1/resources", as_admin).status != 200 ||
          request(port, "GET", "/api/instances", as_admin).status != 200)) {
    std::this_thread::sleep_for(50ms);
  }
  for (const char* target : {"/api/instances", "/global-scheduler/resources",
                             "/api/environment/v1/resources", "/api/environment/v1/capabilities",
                             "/global-scheduler/scheduling_queue", "/api/admin/v1/keys"}) {
    auto a = request(port, "GET", target, as_admin);
    EXPECT_EQ(a.status, 200) << target << a.response;
  }
  auto nodes = request(port, "GET", "/api/environment/v1/resources", as_admin);
  ASSERT_EQ(nodes.body["items"].size(), 2u) << nodes.response;
  EXPECT_EQ(nodes.body["items"][1]["id"], "node-2");

  // A key made through the API is good for the next request.
  Client client(port);
  const std::string body = R"({"tenantId":"t5"})";
  ASSERT_TRUE(client.send("POST /api/admin/v1/keys HTTP/1.1\r\nHost: x\r\n" + as_admin +
                          "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  const auto created = client.read_response();
  ASSERT_EQ(created.substr(9, 3), "201") << created;
  EXPECT_NE(created.find("cache-control: no-store\r\n"), std::string::npos);
  const auto secret =
      std::string(json::parse(created.substr(created.find("\r\n\r\n") + 4))["apiKey"]);
  auto own = request(port, "GET", "/api/instances", "x-auth-token: " + secret + "\r\n");
  EXPECT_EQ(own.status, 200) << own.response;
  auto gated = request(port, "GET", "/api/admin/v1/keys", "x-auth-token: " + secret + "\r\n");
  EXPECT_EQ(gated.status, 403) << gated.response;
  // The secret is in the create answer only, never in the log.
  EXPECT_EQ(server.out().find(secret), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
