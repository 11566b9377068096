// The view, switch and key routes against the development control plane,
// with the client set's directory watches running as in the server.

#include <gtest/gtest.h>

#include <thread>

#include "control/clients/auth_service_client.hpp"
#include "testing/devplane/devplane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/api/view_routes_fixture.hpp"

namespace {

using namespace qor;
using namespace qor::apiserver::api;
using namespace qor::apiserver::api::test;
namespace clients = qor::apiserver::clients;
using namespace std::chrono_literals;

// Polls every 20 ms and returns at the first success, so the 20 s bound, scaled for the machine,
// costs time only on failure. The condition may run many times and must bear repeating. The steady
// clock keeps the bound right when the wall clock is set.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(20s);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return condition();
}

// GoogleTest builds a new fixture object for each test, so each one gets its own plane, clients
// and server. Keys created or nodes drained in one test do not show in another.
class DevPlaneRoutes : public ::testing::Test {
 protected:
  // The order matters: the plane must have started before its address goes into the settings, and
  // the server is built on the finished clients. A failed ASSERT returns from here at once and
  // leaves the later members null.
  void SetUp() override {
    qor::testing::DevPlaneOptions options;
    options.nodes = 2;
    options.node_valid_for = 3000ms;
    plane_ = std::make_unique<qor::testing::DevPlane>(options);
    auto started = plane_->start();
    ASSERT_TRUE(started) << started.error();
    auto settings = scripted_settings(plane_->address());
    settings.start_watches = true;
    settings.watch_pause = 200ms;
    auto made = clients::Clients::make(io_.executor(), settings);
    ASSERT_TRUE(made) << made.error().display();
    clients_ = *made;
    server_ = std::make_unique<RoutesServer>(clients_);
    // The server object exists before its routes are sure to answer 200. Waiting here for both the
    // node and the instance view lets the test bodies send a request once, without retrying.
    ASSERT_TRUE(eventually([&] {
      return api().send("GET", "/api/environment/v1/resources", "t1").status == 200 &&
             api().send("GET", "/api/instances", "t1").status == 200;
    }));
  }
  // Takes things down in the reverse order of SetUp: the server goes before the clients it uses,
  // and the clients stop before the plane they talk to. The null checks cover a SetUp that ended
  // early.
  void TearDown() override {
    server_.reset();
    if (clients_) clients_->stop();
    if (plane_) plane_->stop();
  }

  // Valid only once SetUp has made server_; it is dereferenced without a check.
  const RoutesServer& api() const { return *server_; }

  // AuthService/VerifyApiKey as the API-key authenticator calls it.
  net::grpc::StatusCode verify(const std::string& key, std::string* tenant) {
    struct Outcome {
      net::grpc::StatusCode code{};
      std::string tenant;
    };
    // The lambda captures nothing and takes the clients and the key by value. Coroutine parameters
    // are copied into the frame and live across each co_await, while captures would stay in the
    // lambda object, which the frame does not own.
    auto outcome = io_.run([](std::shared_ptr<clients::Clients> c,
                              std::string k) -> boost::asio::awaitable<Outcome> {
      auto channel = co_await c->coordinator();
      // Failing to get a channel is reported like a failed call, as a code with an empty tenant,
      // so callers have one kind of result to compare.
      if (!channel) {
        Outcome failed{channel.error().code, {}};
        co_return failed;
      }
      control::VerifyApiKeyRequest request;
      request.api_key = std::move(k);
      control::clients::Request<control::VerifyApiKeyRequest> unary{std::move(request), {}};
      auto call = c->rpc(apiserver::CallContext{}, "apiserver.verify_key",
                         control::clients::AuthServiceClient(*channel),
                         &control::clients::AuthServiceClient::verify_api_key, std::move(unary));
      auto reply = co_await std::move(call);
      if (!reply) {
        Outcome failed{reply.error().code, {}};
        co_return failed;
      }
      Outcome ok;
      ok.code = net::grpc::StatusCode::Ok;
      // A reply without a caller is still Ok but gives an empty tenant, so a test that cares who
      // was authenticated must check the tenant too.
      ok.tenant = reply->caller ? reply->caller->tenant_id : "";
      co_return ok;
    }(clients_, key));
    *tenant = outcome.tenant;
    return outcome.code;
  }

  // Declared first and therefore destroyed last: the clients run on its executor.
  qor::testing::IoRunner io_{2};
  std::unique_ptr<qor::testing::DevPlane> plane_;
  std::shared_ptr<clients::Clients> clients_;
  std::unique_ptr<RoutesServer> server_;
};

TEST_F(DevPlaneRoutes, EveryReadRouteAnswersWithThePlanesData) {
  for (const char* path : {"/api/instances", "/global-scheduler/resources",
                           "/api/environment/v1/resources", "/api/environment/v1/capabilities",
                           "/global-scheduler/scheduling_queue", "/api/admin/v1/keys"}) {
    auto reply = api().send("GET", path, "admin");
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
  }
  // The two nodes come from options.nodes. Both the count and the position of node-1 are checked,
  // and the drain test relies on the same order when it picks a node by index.
  auto nodes = api().send("GET", "/api/environment/v1/resources", "t1").json();
  ASSERT_EQ(nodes["items"].size(), 2u);
  EXPECT_EQ(nodes["items"][0]["id"], "node-1");
  EXPECT_EQ(nodes["items"][0]["capacity"]["CPU"], 16000);
  EXPECT_EQ(nodes["items"][0]["capacity"]["Memory"], 64 * 1024);
  auto legacy = api().send("GET", "/global-scheduler/resources", "t1").json();
  // The older route reports the sum over the nodes: 2 x 16000 = 32000.
  EXPECT_EQ(legacy["resource"]["capacity"]["resources"]["CPU"]["scalar"]["value"], 32000);
  EXPECT_EQ(legacy["resource"]["fragment"]["node-2"]["nodeLabels"]["zone"]["items"]["dev"], 1);
  // Compared as text, so an empty queue has to be an empty array and not null or a missing member.
  EXPECT_EQ(api().send("GET", "/global-scheduler/scheduling_queue", "admin").body,
            R"({"count":0,"instanceInfos":[]})");
}

TEST_F(DevPlaneRoutes, DrainSwitchReachesTheNodeView) {
  // Reads the view afresh on each call. Index 0 is node-1 and index 1 is node-2; status 0 goes
  // with "normal" and 1 with "evicting".
  auto status_of = [&](std::size_t index) {
    return api()
        .send("GET", "/api/environment/v1/resources", "t1")
        .json()["items"][index]["status"];
  };
  auto drain =
      api().send("POST", "/global-scheduler/node/localschedulingstatus?node_id=node-2", "admin");
  EXPECT_EQ(drain.body, R"({"message":"success","status":"evicting"})");
  // The switch's answer does not promise that the node view has caught up, so the view is polled.
  EXPECT_TRUE(eventually([&] { return status_of(1) == 1; }));
  // Read once, after node-2 has changed: the switch must have left the other node alone.
  EXPECT_EQ(status_of(0), 0);
  auto back =
      api().send("DELETE", "/global-scheduler/node/localschedulingstatus?node_id=node-2", "admin");
  EXPECT_EQ(back.body, R"({"message":"success","status":"normal"})");
  EXPECT_TRUE(eventually([&] { return status_of(1) == 0; }));
  // The plane has only two nodes, so node-9 must be refused and not recorded.
  auto unknown =
      api().send("POST", "/global-scheduler/node/localschedulingstatus?node_id=node-9", "admin");
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(DevPlaneRoutes, CreatedKeyAuthenticatesAtOnceUntilRevoked) {
  auto created = api().send("POST", "/api/admin/v1/keys", "admin", R"({"tenantId":"t7"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_TRUE(created.has_header("cache-control: no-store"));
  // The secret is taken from the creation answer; the listing below must not contain it anywhere,
  // so this is the one place to read it.
  const std::string secret = created.json()["apiKey"];
  const std::string id = created.json()["key"]["id"];
  std::string tenant;
  // Checked without eventually(): a new key has to work on the very first call, with no time
  // allowed for it to spread.
  EXPECT_EQ(verify(secret, &tenant), net::grpc::StatusCode::Ok);
  EXPECT_EQ(tenant, "t7");

  auto listed = api().send("GET", "/api/admin/v1/keys?tenantId=t7", "admin").json();
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["id"], id);
  EXPECT_EQ(listed.dump().find(secret), std::string::npos);

  EXPECT_EQ(api().send("DELETE", "/api/admin/v1/keys/" + id, "admin").status, 204);
  // Again no polling: the same secret must fail on the first call after the delete.
  EXPECT_EQ(verify(secret, &tenant), net::grpc::StatusCode::Unauthenticated);
  // Deleting twice is not silently accepted; the second call finds no such key.
  EXPECT_EQ(api().send("DELETE", "/api/admin/v1/keys/" + id, "admin").status, 404);
  // Listed without a tenant filter, so zero also shows that the "admin" and "t1" credentials of
  // these tests are not among the stored keys.
  EXPECT_EQ(api().send("GET", "/api/admin/v1/keys", "admin").json()["items"].size(), 0u);
}

}  // namespace
