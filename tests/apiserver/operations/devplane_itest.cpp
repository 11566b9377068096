// The operation and snapshot endpoints end to end: a real HTTP server with the
// router and these handlers, a client set with its directory watches, and the
// development control plane behind them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "apiserver/api/pipeline.hpp"
#include "apiserver/api/router.hpp"
#include "apiserver/clients/rpc.hpp"
#include "apiserver/operations/handlers.hpp"
#include "base/base64.hpp"
#include "control/clients/auth_service_client.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "testing/devplane/devplane.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/clients/clients_fixture.hpp"
#include "tests/apiserver/clients/clients_peer.hpp"
#include "tests/apiserver/operations/answer.hpp"
#include "tests/apiserver/operations/api_server.hpp"
#include "tests/net/http1/raw_client.hpp"

namespace qor::apiserver::testing {
namespace {

namespace http1 = net::http1;
using control::EnvironmentState;
using net::grpc::StatusCode;
using nlohmann::json;

// The API key in "authorization", checked by the control plane's key table.
class PlaneAuth final : public api::Authenticator {
 public:
  explicit PlaneAuth(std::shared_ptr<clients::Clients> clients) : clients_(std::move(clients)) {}
  boost::asio::awaitable<std::expected<api::Caller, Status>> authenticate(
      const http1::RequestHead& head, std::string_view) override {
    auto channel = co_await clients_->coordinator();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    using control::clients::AuthServiceClient;
    control::VerifyApiKeyRequest request;
    request.api_key = std::string(head["authorization"]);
    control::clients::Request<control::VerifyApiKeyRequest> unary;
    unary.message = std::move(request);
    auto pending = clients_->rpc(CallContext(), "apiserver.verify_key", AuthServiceClient(*channel),
                                 &AuthServiceClient::verify_api_key, std::move(unary));
    auto reply = co_await std::move(pending);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    api::Caller caller;
    caller.tenant_id = reply->caller ? reply->caller->tenant_id : "";
    caller.admin = reply->caller && reply->caller->administrator;
    co_return caller;
  }

 private:
  std::shared_ptr<clients::Clients> clients_;
};

class DevPlaneEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    qor::testing::DevPlaneOptions options;
    options.start_delay = std::chrono::milliseconds(200);
    options.keys["key-t1"] = {"t1", false, 0};
    options.keys["key-t2"] = {"t2", false, 0};
    plane_ = std::make_unique<qor::testing::DevPlane>(options);
    auto started = plane_->start();
    ASSERT_TRUE(started) << started.error();

    auto settings = network_settings("http://" + plane_->address());
    settings.start_watches = true;
    settings.watch_pause = std::chrono::milliseconds(100);
    auto made = clients::Clients::make(io_.executor(), std::move(settings));
    ASSERT_TRUE(made) << made.error().display();
    clients_ = *made;
    ops_ = std::make_shared<operations::Operations>(clients_);
    std::map<api::Route, api::RouteHandler> handlers;
    operations::add_operation_routes(handlers, clients_, ops_);
    server_ = std::make_unique<ApiServerOn>(
        io_.executor(), std::make_shared<api::Pipeline>(std::make_shared<api::TableRouter>(
                            std::make_shared<PlaneAuth>(clients_), std::move(handlers))));
  }

  void TearDown() override {
    server_.reset();
    if (clients_) {
      EXPECT_TRUE(run(clients_->stop_within(qor::testing::scaled(std::chrono::seconds(10)))));
    }
    ops_.reset();
    clients_.reset();
    if (plane_) plane_->stop();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      std::optional<T> out(co_await std::move(t));
      co_return out;
    };
    auto f =
        boost::asio::co_spawn(io_.executor(), wrapped(std::move(task)), boost::asio::use_future);
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return std::move(*f.get());
  }

  Answer send(std::string_view method, std::string_view target, std::string_view key,
              std::string_view body = "", std::string_view operation_id = "") {
    http1::test::RawClient client(server_->port());
    std::string request = std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nhost: a\r\nauthorization: " + std::string(key) +
                          "\r\nconnection: close\r\nx-request-id: req-" +
                          std::to_string(++requests_) + "\r\n";
    if (!operation_id.empty()) request += "x-qor-request-id: " + std::string(operation_id) + "\r\n";
    request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    Answer a;
    if (!client.send(request) || !client.read_until("\r\n\r\n")) return a;
    client.read_until_eof();
    const auto& d = client.data();
    a.status = std::stoi(d.substr(9, 3));
    a.body = json::parse(d.substr(d.find("\r\n\r\n") + 4), nullptr, false);
    return a;
  }

  // Creates through the Coordinator and waits until the directory shows it running.
  void create(const std::string& id, const std::string& tenant) {
    control::CreateEnvironmentRequest request;
    request.spec.emplace();
    request.spec->id = id;
    request.spec->tenant_id = tenant;
    request.spec->image = "busybox";
    request.caller = control::CallerContext{tenant, false};
    request.create_timeout_seconds = 30;
    auto call = [](std::shared_ptr<clients::Clients> c,
                   control::CreateEnvironmentRequest r) -> boost::asio::awaitable<bool> {
      auto channel = co_await c->coordinator();
      if (!channel) co_return false;
      using control::clients::CoordinatorServiceClient;
      control::clients::Request<control::CreateEnvironmentRequest> unary;
      unary.message = std::move(r);
      auto pending = c->rpc(CallContext(), "apiserver.create", CoordinatorServiceClient(*channel),
                            &CoordinatorServiceClient::create_environment, std::move(unary));
      auto reply = co_await std::move(pending);
      co_return reply.has_value() && reply->record &&
          reply->record->state == EnvironmentState::Running;
    };
    ASSERT_TRUE(run(call(clients_, std::move(request))));
    ASSERT_TRUE(
        eventually([&] { return directory_state(id, tenant) == EnvironmentState::Running; }));
  }

  // The state the API server's directory shows; nothing when it holds no entry.
  std::optional<EnvironmentState> directory_state(const std::string& id,
                                                  const std::string& tenant) {
    auto owner =
        run(clients_->owner(CallContext(), id, control::CallerContext{tenant, false}, false));
    if (!owner) return std::nullopt;
    return owner->record->state;
  }

  int plane_state(const std::string& id) const {
    for (const auto& e : plane_->environments()) {
      if (e.id == id) return e.state;
    }
    return -1;
  }

  qor::testing::IoRunner io_{2};
  std::unique_ptr<qor::testing::DevPlane> plane_;
  std::shared_ptr<clients::Clients> clients_;
  std::shared_ptr<operations::Operations> ops_;
  std::unique_ptr<ApiServerOn> server_;
  int requests_ = 0;
};

constexpr const char* kEnvironments = "/api/environment/v1/environments/";

TEST_F(DevPlaneEndToEnd, LifecycleOfOneEnvironment) {
  create("e1", "t1");
  const std::string e1 = std::string(kEnvironments) + "e1";

  auto paused = send("POST", e1 + "/pause", "key-t1", "", "pause-1");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.body["code"], 200);
  EXPECT_EQ(paused.body["message"], "");
  EXPECT_EQ(paused.data()["environmentId"], "e1");
  EXPECT_EQ(paused.data()["snapshotId"], "pause-1");
  EXPECT_EQ(paused.data()["state"], "paused");
  EXPECT_GT(paused.data()["size"].get<std::int64_t>(), 0);
  EXPECT_TRUE(paused.data()["expiresAt"].is_number_unsigned());
  EXPECT_EQ(plane_state("e1"), 8);

  auto resumed = send("POST", e1 + "/resume", "key-t1", "", "resume-1");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.data()["state"], "running");
  EXPECT_EQ(resumed.data()["nodeId"], "node-1");
  EXPECT_EQ(resumed.data()["functionProxyId"], "node-1");
  EXPECT_EQ(resumed.data()["routeAddress"], "http://" + plane_->address());
  EXPECT_EQ(resumed.data()["portMappings"], json::object());
  EXPECT_EQ(plane_state("e1"), 3);

  auto snapshot = send("POST", e1 + "/snapshots", "key-t1", R"({"name":" base "})", "snapshot-1");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  EXPECT_EQ(snapshot.data()["names"], json::array({"base"}));
  const std::string snapshot_id = snapshot.data()["snapshotId"];
  ASSERT_FALSE(snapshot_id.empty());

  auto listed = send("GET", "/api/environment/v1/snapshots", "key-t1");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.data(),
            json({{"items", json::array({{{"names", {"base"}}, {"snapshotId", snapshot_id}}})},
                  {"nextPageToken", ""}}));

  auto network = send("PUT", e1 + "/network", "key-t1", R"({"blockNetwork":true})", "network-1");
  ASSERT_EQ(network.status, 200) << network.body;
  EXPECT_EQ(network.data(), json({{"success", true}}));

  auto reloaded = send("POST", e1 + "/reload", "key-t1", "", "reload-1");
  ASSERT_EQ(reloaded.status, 200) << reloaded.body;
  EXPECT_EQ(reloaded.data(), json({{"success", true}}));

  auto removed = send("DELETE", "/api/environment/v1/snapshots/" + snapshot_id, "key-t1", "",
                      "del-snapshot-1");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.data(), json::object());
  EXPECT_EQ(send("GET", "/api/environment/v1/snapshots", "key-t1").data()["items"], json::array());

  auto deleted = send("DELETE", e1, "key-t1");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(deleted.body["data"].is_null());
  EXPECT_EQ(plane_state("e1"), 5);
  // Gone from the directory stream as well.
  EXPECT_TRUE(eventually([&] { return !directory_state("e1", "t1"); }));
  EXPECT_EQ(send("POST", e1 + "/pause", "key-t1", "", "pause-2").status, 404);
}

TEST_F(DevPlaneEndToEnd, PausedEnvironmentIsDeletedThroughTheCoordinator) {
  create("e2", "t1");
  const std::string e2 = std::string(kEnvironments) + "e2";
  ASSERT_EQ(send("POST", e2 + "/pause", "key-t1", "", "pause-1").status, 200);
  ASSERT_EQ(plane_state("e2"), 8);
  auto deleted = send("DELETE", e2, "key-t1");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(deleted.body["data"].is_null());
  EXPECT_EQ(plane_state("e2"), 5);
  EXPECT_TRUE(eventually([&] { return !directory_state("e2", "t1"); }));
}

TEST_F(DevPlaneEndToEnd, AnotherTenantCannotTouchTheEnvironmentOrItsSnapshot) {
  create("e3", "t1");
  const std::string e3 = std::string(kEnvironments) + "e3";
  auto made = send("POST", e3 + "/snapshots", "key-t1", "", "snapshot-1");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string snapshot =
      "/api/environment/v1/snapshots/" + made.data()["snapshotId"].get<std::string>();

  struct Case {
    std::string method;
    std::string target;
    std::string operation_id;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"POST", e3 + "/pause", "pause-1", 403, "environment belongs to another tenant"},
      {"POST", e3 + "/resume", "resume-1", 403, "environment belongs to another tenant"},
      // A reload asks the Coordinator, which refuses in its own words.
      {"POST", e3 + "/reload", "reload-1", 403, nullptr},
      {"PUT", e3 + "/network", "network-1", 403, "environment belongs to another tenant"},
      {"POST", e3 + "/snapshots", "snapshot-2", 403, "environment belongs to another tenant"},
      {"POST", e3 + "/invoke", "", 403, "environment belongs to another tenant"},
      {"DELETE", e3, "", 403, "environment belongs to another tenant"},
      {"GET", snapshot, "", 403, "snapshot belongs to another tenant"},
      {"DELETE", snapshot, "del-1", 403, "snapshot belongs to another tenant"},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.target, "key-t2", "", c.operation_id);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    if (c.message) {
      EXPECT_EQ(a.message(), c.message) << c.method << " " << c.target;
    }
  }
  // The second tenant's listing does not show it; the first tenant still has both.
  EXPECT_EQ(send("GET", "/api/environment/v1/snapshots", "key-t2").data()["items"], json::array());
  EXPECT_EQ(send("GET", snapshot, "key-t1").status, 200);
  EXPECT_EQ(plane_state("e3"), 3);
  EXPECT_EQ(send("GET", "/api/environment/v1/snapshots", "bad-key").status, 401);
}

}  // namespace
}  // namespace qor::apiserver::testing
