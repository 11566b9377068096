// The management API of the real qor-apiserver binary against the
// development control plane: keys are verified there, a known route
// answers, an unknown one is 404, and refused keys are 401.

#include <gtest/gtest.h>

#include "testing/devplane/devplane.hpp"
#include "tests/apiserver/process/process_harness.hpp"

namespace {

using namespace qor::apiserver::testing::process;

struct Answer {
  int status = 0;
  std::string response;
  json body;
};

// One request on a connection of its own.
Answer request(int port, const std::string& method, const std::string& target,
               const std::string& headers) {
  Client client(port);
  Answer answer;
  if (!client.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n")) {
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
  const json config = {{"listen", "127.0.0.1:0"},
                       {"loopback_http", true},
                       {"coordinator_address", "http://" + plane.address()},
                       {"internal_security", "network"},
                       {"rpc_timeout_seconds", 10},
                       {"cache_entries", 100},
                       {"auth_cache_ttl_seconds", 60},
                       {"ingress_mode", "standalone"}};
  Server server(scratch, {{"--config", scratch.write("c.json", config.dump())},
                          {{"QOR_LOG_FORMAT", "json"}}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  // A known route answers once the key is verified.
  auto known = request(port, "GET", "/api/environment/v1/capabilities",
                       "Authorization: Bearer " + admin + "\r\nx-request-id: cap-1\r\n");
  EXPECT_EQ(known.status, 200) << known.response;
  EXPECT_EQ(known.body, json::parse(R"({"capabilities":["workload-probes-v1"]})"));
  EXPECT_NE(known.response.find("x-request-id: cap-1\r\n"), std::string::npos);

  // An unknown route is 404 after authentication.
  auto unknown = request(port, "GET", "/api/environment/v1/nope", "x-auth-token: " + tenant + "\r\n");
  EXPECT_EQ(unknown.status, 404) << unknown.response;
  EXPECT_EQ(unknown.body["message"], "route not found");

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
  const auto until = Clock::now() + 30s;
  while (server.count_events("API request completed") < 7 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.count_events("API request completed"), 7u);
  const std::string out = server.out();
  for (const auto& key : {admin, tenant, expired}) EXPECT_EQ(out.find(key), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
