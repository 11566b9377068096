// The lifecycle operations through the real qor-apiserver binary against the
// development control plane: create -> pause -> resume -> snapshot -> list ->
// network update -> delete, each answer's envelope checked, and a second
// tenant's key refused on the first tenant's environment and snapshot.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "qor/control/v1/control.grpc.pb.h"
#include "testing/devplane/devplane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/process/process_harness.hpp"

namespace {

using namespace qor::apiserver::testing::process;
namespace pb = qor::control::v1;

// One parsed HTTP answer. A status of 0 means that no usable status line arrived, so a check
// against a real status fails instead of reading stale data.
struct OperationAnswer {
  int status = 0;
  std::string response;
  json body;
  json data() const {
    // The envelope carries its payload as base64 text holding JSON. A missing payload, a null one
    // and a body that is not a JSON object all come back as null.
    if (!body.is_object() || !body.contains("data") || body["data"].is_null()) return nullptr;
    auto text = qor::base::base64_decode(body["data"].get<std::string>());
    // Text that is not base64 becomes a marker string, so it differs from null in a failed
    // comparison. Bad JSON inside good base64 gives a discarded value rather than an exception.
    return text ? json::parse(*text, nullptr, false) : json("<not base64>");
  }
};

// Runs the server as a separate process against an in-process plane. The plane has to start first
// because its address goes into the server's config. Members are destroyed in reverse order, so
// the server object goes before the scratch files and the plane it was using.
class OperationsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    qor::testing::DevPlaneOptions options;
    options.start_delay = std::chrono::milliseconds(200);
    options.keys[key_t1_] = qor::testing::ApiKeyIdentity{"t1", false, 0};
    options.keys[key_t2_] = qor::testing::ApiKeyIdentity{"t2", false, 0};
    plane_ = std::make_unique<qor::testing::DevPlane>(options);
    auto started = plane_->start();
    ASSERT_TRUE(started) << started.error();
    // Port 0 in `listen` lets the system pick a free port, which is read back from the server once
    // it has been launched.
    const json config = {{"listen", "127.0.0.1:0"},
                         {"loopback_http", true},
                         {"coordinator_address", "http://" + plane_->address()},
                         {"internal_security", "network"},
                         {"rpc_timeout_seconds", 10},
                         {"cache_entries", 100},
                         {"auth_cache_ttl_seconds", 60},
                         {"ingress_mode", "standalone"}};
    server_ = std::make_unique<Server>(
        scratch_, Server::Options{{"--config", scratch_.write("c.json", config.dump())}, {}});
    port_ = server_->port();
    ASSERT_GT(port_, 0) << server_->err();
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there may be no server to signal.
    // Otherwise a zero exit status after SIGTERM is part of what each test checks.
    if (server_) {
      server_->signal(SIGTERM);
      EXPECT_EQ(server_->wait_exit(), 0) << server_->err();
    }
  }

  OperationAnswer send(const std::string& method, const std::string& target, const std::string& key,
                       const std::string& body = "", const std::string& operation_id = "") {
    Client client(port_);
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       key + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // An empty id leaves the header out altogether, which is how the delete and invoke calls below
    // are sent.
    if (!operation_id.empty()) head += "x-qor-request-id: " + operation_id + "\r\n";
    OperationAnswer a;
    if (!client.send(head + "\r\n" + body)) return a;
    a.response = client.read_response();
    // "HTTP/1.1 " takes 9 characters and the status 3 more, so an answer under 12 cannot hold one.
    // For "HTTP/1.1 403 Forbidden", substr(9, 3) gives 403.
    if (a.response.size() < 12) return a;
    a.status = std::stoi(a.response.substr(9, 3));
    a.body = json::parse(a.response.substr(a.response.find("\r\n\r\n") + 4), nullptr, false);
    return a;
  }

  // Creates the environment over gRPC directly on the plane, then waits for the API server to
  // learn of it. Without that wait the first HTTP operation could run before the server's
  // directory has the record.
  void create(const std::string& id, const std::string& tenant) {
    auto channel = grpc::CreateChannel(plane_->address(), grpc::InsecureChannelCredentials());
    auto coordinator = pb::CoordinatorService::NewStub(channel);
    pb::CreateEnvironmentRequest req;
    req.mutable_spec()->set_id(id);
    req.mutable_spec()->set_tenant_id(tenant);
    req.mutable_spec()->set_image("busybox");
    req.mutable_caller()->set_tenant_id(tenant);
    pb::EnvironmentResult out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() +
                     qor::testing::scaled(std::chrono::seconds(30)));
    ASSERT_TRUE(coordinator->CreateEnvironment(&ctx, req, &out).ok());
    ASSERT_EQ(out.record().state(), pb::ENVIRONMENT_STATE_RUNNING);
    // Invoke only looks the environment up: 501 once the API server's
    // directory holds it.
    ASSERT_TRUE(until([&] { return send("POST", path(id) + "/invoke", key_t1_).status == 501; }));
  }

  static bool until(const std::function<bool()>& condition) {
    const auto limit = Clock::now() + qor::testing::scaled(30s);
    while (Clock::now() < limit) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return condition();
  }

  static std::string path(const std::string& id) {
    return "/api/environment/v1/environments/" + id;
  }

  // Reads the state from the plane itself, so a test can compare the HTTP answer with what really
  // happened. An id that is not listed gives -1.
  int plane_state(const std::string& id) const {
    for (const auto& e : plane_->environments()) {
      if (e.id == id) return e.state;
    }
    return -1;
  }

  const std::string key_t1_ = std::string(40, 'a');
  const std::string key_t2_ = std::string(40, 'b');
  std::unique_ptr<qor::testing::DevPlane> plane_;
  Scratch scratch_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(OperationsProcess, LifecycleThroughTheServedApi) {
  create("e1", "t1");

  auto paused = send("POST", path("e1") + "/pause", key_t1_, "", "pause-1");
  ASSERT_EQ(paused.status, 200) << paused.response;
  EXPECT_EQ(paused.body["code"], 200);
  EXPECT_EQ(paused.data()["state"], "paused");
  // The pause answer names its snapshot after the request id sent in the header.
  EXPECT_EQ(paused.data()["snapshotId"], "pause-1");
  EXPECT_EQ(plane_state("e1"), 8);

  auto resumed = send("POST", path("e1") + "/resume", key_t1_, "", "resume-1");
  ASSERT_EQ(resumed.status, 200) << resumed.response;
  EXPECT_EQ(resumed.data()["state"], "running");
  EXPECT_EQ(plane_state("e1"), 3);

  auto made = send("POST", path("e1") + "/snapshots", key_t1_, R"({"name":"base"})", "snapshot-1");
  ASSERT_EQ(made.status, 200) << made.response;
  const std::string snapshot_id = made.data()["snapshotId"];
  EXPECT_EQ(made.data()["names"], json::array({"base"}));

  auto listed = send("GET", "/api/environment/v1/snapshots", key_t1_);
  ASSERT_EQ(listed.status, 200) << listed.response;
  // Asserted before items[0] is read. The count of one also shows that the earlier pause, though
  // it returned a snapshotId, added no entry to this list.
  ASSERT_EQ(listed.data()["items"].size(), 1u);
  EXPECT_EQ(listed.data()["items"][0]["snapshotId"], snapshot_id);
  EXPECT_EQ(listed.data()["nextPageToken"], "");

  auto network = send("PUT", path("e1") + "/network", key_t1_, R"({"dnsBlacklist":["*.example"]})",
                      "network-1");
  ASSERT_EQ(network.status, 200) << network.response;
  EXPECT_EQ(network.data(), json({{"success", true}}));

  // The second tenant can touch neither the environment nor the snapshot.
  auto foreign_pause = send("POST", path("e1") + "/pause", key_t2_, "", "pause-2");
  EXPECT_EQ(foreign_pause.status, 403) << foreign_pause.response;
  EXPECT_EQ(foreign_pause.body["message"], "environment belongs to another tenant");
  EXPECT_EQ(send("DELETE", path("e1"), key_t2_).status, 403);
  auto foreign_read = send("GET", "/api/environment/v1/snapshots/" + snapshot_id, key_t2_);
  EXPECT_EQ(foreign_read.status, 403) << foreign_read.response;
  EXPECT_EQ(foreign_read.body["message"], "snapshot belongs to another tenant");
  EXPECT_EQ(
      send("DELETE", "/api/environment/v1/snapshots/" + snapshot_id, key_t2_, "", "del-1").status,
      403);
  // The owner can still read the snapshot and the environment is still in state 3, so the refused
  // calls changed nothing.
  EXPECT_EQ(send("GET", "/api/environment/v1/snapshots/" + snapshot_id, key_t1_).status, 200);
  EXPECT_EQ(plane_state("e1"), 3);

  auto deleted = send("DELETE", path("e1"), key_t1_);
  ASSERT_EQ(deleted.status, 200) << deleted.response;
  EXPECT_TRUE(deleted.body["data"].is_null());
  // A deleted environment stays in the plane's list with state 5, so plane_state does not fall
  // back to -1 here.
  EXPECT_EQ(plane_state("e1"), 5);
  // The API server's directory may lag behind the delete, so invoke is polled until its answer
  // turns from 501 to 404.
  EXPECT_TRUE(until([&] { return send("POST", path("e1") + "/invoke", key_t1_).status == 404; }));
}

}  // namespace
