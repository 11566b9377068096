// The coordinator connection against the development control plane, found
// through a real discovery record: the route stream follows environments as
// they start, pause and go; a paused environment is described and woken on
// behalf of its caller; API keys are verified from the plane's key file.

#include "testing/devplane/devplane.hpp"

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <fstream>

#include "coordinator_fixture.hpp"
#include "qor/control/v1/control.grpc.pb.h"
#include "tests/ingress/coordinator/connection_peer.hpp"

namespace qor::ingress::coordinator::testing {
namespace {

namespace pb = qor::control::v1;
using routing::AccessKind;
using routing::ResolveError;

// Two keys of the right length for the ingress (32..512 bytes).
constexpr std::string_view kKeyA = "dev-key-tenant-a-0123456789abcdefghij";
constexpr std::string_view kKeyOps = "dev-key-operator-0123456789abcdefghij";
// Absent from the key file but 37 characters long like the other two, so it passes the length rule
// and its rejection comes from the lookup.
constexpr std::string_view kUnknown = "dev-key-unknown-00123456789abcdefghij";

// The process id in the name keeps parallel runs apart. The stream is closed when the function
// returns, so the caller can read the complete file at once.
std::string key_file() {
  const std::string path =
      fmt::format("{}/qor-devplane-keys-{}.json", ::testing::TempDir(), ::getpid());
  std::ofstream out(path);
  // One key has no expiry and the other has a fixed one, which lets the verification test tell an
  // absent expiry from a present one.
  out << fmt::format(R"({{"{}": {{"tenant_id": "tenant-a"}},
    "{}": {{"tenant_id": "ops", "administrator": true, "expires_at_unix_seconds": 4102444800}}}})",
                     kKeyA, kKeyOps);
  return path;
}

class DevPlaneRoutesTest : public CoordinatorFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    const std::string path = key_file();
    auto keys = qor::testing::read_api_keys_file(path);
    // Removed before the result is checked, so the file goes away even when reading it failed.
    std::remove(path.c_str());
    ASSERT_TRUE(keys.has_value()) << keys.error();
    qor::testing::DevPlaneOptions options;
    options.keys = std::move(*keys);
    // Gives starting and resuming a visible duration, so a wake has to wait for the new runtime.
    options.start_delay = std::chrono::milliseconds(200);
    dev = std::make_unique<qor::testing::DevPlane>(std::move(options));
    auto started = dev->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto channel = grpc::CreateChannel(dev->address(), grpc::InsecureChannelCredentials());
    coordinator = pb::CoordinatorService::NewStub(channel);
    nodes = pb::NodeService::NewStub(channel);
    // The record points at this plane, not at the plain one the base fixture also started. It must
    // exist before start_run(), which finds the address through it.
    publish(dev->epoch(), dev->port());
    build(settings());
    start_run();
    // Tests begin once the store is ready, so a missing route afterwards means that the
    // environment has none, not that the subscription is still starting.
    ASSERT_TRUE(eventually([&] { return store->ready(); }));
  }
  // Ends the subscription while its server is still up, then stops the server. The base TearDown
  // calls stop_run() again, which does nothing by then. The null check covers a SetUp that failed
  // before creating the plane.
  void TearDown() override {
    stop_run();
    if (dev) dev->stop();
    CoordinatorFixture::TearDown();
  }

  // A gRPC client context serves a single call and can't be copied or moved, so each call gets a
  // new one on the heap. The deadline keeps a stuck call from hanging the test.
  static std::unique_ptr<grpc::ClientContext> context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + kWait);
    return ctx;
  }

  // Publishes port 8080 alone, with mode 2 for both paths, so the tests can contrast a listed port
  // that needs a token with an unlisted one. Owner and caller are the same tenant.
  pb::EnvironmentRecord create(const std::string& id) {
    pb::CreateEnvironmentRequest req;
    req.mutable_spec()->set_id(id);
    req.mutable_spec()->set_tenant_id("tenant-a");
    req.mutable_spec()->set_image("busybox");
    auto* execution = req.mutable_spec()->mutable_execution();
    execution->add_ports(8080);
    execution->mutable_data_plane()->set_tunnel(pb::DataPlaneSecurityMode(2));
    execution->mutable_data_plane()->set_port_forward(pb::DataPlaneSecurityMode(2));
    req.mutable_caller()->set_tenant_id("tenant-a");
    pb::EnvironmentResult out;
    auto ctx = context();
    auto status = coordinator->CreateEnvironment(ctx.get(), req, &out);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return out.record();
  }

  // Goes through the node service and needs the record returned by create(), because the pause
  // names the environment by its assignment.
  pb::EnvironmentResult pause(const pb::EnvironmentRecord& record) {
    pb::PauseEnvironmentRequest req;
    *req.mutable_assignment() = record.assignment();
    req.mutable_caller()->set_tenant_id("tenant-a");
    req.set_operation_id("op-pause");
    pb::EnvironmentResult out;
    auto ctx = context();
    EXPECT_TRUE(nodes->PauseEnvironment(ctx.get(), req, &out).ok());
    return out;
  }

  // Reads the plane's own view instead of the route store, where a paused and a deleted
  // environment both simply lack a route. An unknown id gives -1.
  int state_of(const std::string& id) const {
    for (const auto& e : dev->environments()) {
      if (e.id == id) return e.state;
    }
    return -1;
  }

  std::unique_ptr<qor::testing::DevPlane> dev;
  std::unique_ptr<pb::CoordinatorService::Stub> coordinator;
  std::unique_ptr<pb::NodeService::Stub> nodes;
};

TEST_F(DevPlaneRoutesTest, RoutesFollowEnvironmentsAndAPausedOneWakesForItsCaller) {
  const auto created = create("env-r");
  ASSERT_EQ(created.state(), pb::ENVIRONMENT_STATE_RUNNING);
  // Kept for the whole test: it identifies the runtime before the pause, and the wake must produce
  // a different one.
  const std::string first_runtime = created.runtime().id();

  // Started: a delta brings its route, relay named by host and port.
  ASSERT_TRUE(eventually([&] { return store->get("env-r").has_value(); }));
  auto route = store->get("env-r");
  EXPECT_EQ(route->runtime_id, first_runtime);
  EXPECT_EQ(route->tenant_id, "tenant-a");
  EXPECT_EQ(route->relay_address, dev->address());
  // Port 8080 is listed and its mode is 2, which reads as 1, a token is required. The described
  // handle further down must agree.
  EXPECT_EQ(route->port_forward_auth_mode(8080), 1);

  // Paused: the route goes; the environment is described for a wake.
  EXPECT_EQ(pause(created).record().state(), pb::ENVIRONMENT_STATE_PAUSED);
  ASSERT_TRUE(eventually([&] { return !store->get("env-r").has_value(); }));
  auto listed = await(connection->describe("env-r", 8080, AccessKind::PortForwarding, "r1"));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->needs_wake);
  EXPECT_TRUE(listed->port_listed);
  EXPECT_EQ(listed->auth_mode, 1);
  // A paused environment still reports its last runtime, which ensure_running later sends as the
  // one observed.
  EXPECT_EQ(listed->target.workload_id, first_runtime);
  EXPECT_EQ(listed->relay_address, dev->address());
  // A port outside the list doesn't fail the lookup; the handle comes back with port_listed false
  // and leaves the decision to the access rule.
  auto unlisted = await(connection->describe("env-r", 9090, AccessKind::PortForwarding, "r2"));
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(unlisted->port_listed);
  EXPECT_EQ(await(connection->describe("env-none", 8080, AccessKind::Direct, "r3")).error(),
            ResolveError::not_found());

  // Nobody authenticated, or another tenant: no wake.
  auto anonymous = *listed;
  EXPECT_EQ(await(connection->ensure_running(anonymous)).error(), ResolveError::not_found());
  // With a caller set, the request is no longer refused for lacking one, so this refusal depends
  // on tenant-b not being the owner.
  auto stranger = *listed;
  stranger.caller_tenant_id = "tenant-b";
  EXPECT_EQ(await(connection->ensure_running(stranger)).error(), ResolveError::not_found());
  // Asks the plane itself, because an error result alone wouldn't prove that neither attempt
  // started the environment.
  EXPECT_EQ(state_of("env-r"), static_cast<int>(pb::ENVIRONMENT_STATE_PAUSED));

  // The owner: resumed after the start delay, with a fresh runtime whose
  // route arrives through the stream.
  auto owner = *listed;
  owner.caller_tenant_id = "tenant-a";
  // Bounds the wake by the test's own wait; without a deadline the budget would be 300 s.
  owner.deadline = routing::ProcessingDeadline(routing::ProcessingDeadline::Clock::now() + kWait);
  auto woken = await(connection->ensure_running(owner));
  ASSERT_TRUE(woken) << woken.error().display();
  EXPECT_NE(*woken, first_runtime);
  // The wake's reply and the route stream are independent, so the new route may arrive after the
  // id. Comparing ids rules out a stale route.
  ASSERT_TRUE(eventually([&] {
    auto r = store->get("env-r");
    return r && r->runtime_id == *woken;
  }));

  // Deleted: the route goes again.
  pb::DeleteEnvironmentRequest remove;
  // Here the environment id is enough of an assignment, whereas pause() sends the complete one.
  remove.mutable_assignment()->set_environment_id("env-r");
  remove.mutable_caller()->set_tenant_id("tenant-a");
  remove.set_operation_id("op-delete");
  pb::EnvironmentResult removed;
  auto ctx = context();
  ASSERT_TRUE(nodes->DeleteEnvironment(ctx.get(), remove, &removed).ok());
  EXPECT_TRUE(eventually([&] { return !store->get("env-r").has_value(); }));
  // No subscription attempt ended in an error, so the changes above came through the stream and
  // weren't picked up by a resubscription.
  EXPECT_EQ(CoordinatorConnectionPeer::interruptions(*connection), 0u);
}

TEST_F(DevPlaneRoutesTest, ANewSubscriberStartsFromTheRunningEnvironments) {
  create("env-s1");
  create("env-s2");
  // Waits until the first connection has both routes, so the plane has published them before the
  // second one subscribes.
  ASSERT_TRUE(eventually([&] { return store->route_count() == 2; }));
  // A second connection subscribes late: its first frame is the snapshot.
  auto late_store = std::make_shared<routing::RouteStore>();
  // The same settings mean the same namespace, so this connection finds the plane through the same
  // discovery record.
  auto made = CoordinatorConnection::make(ioc.get_executor(), settings());
  ASSERT_TRUE(made.has_value());
  auto late = std::move(*made);
  // A signal and future of its own, since the fixture's pair belongs to the first connection,
  // which keeps running alongside.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto finished = asio::co_spawn(strand, CoordinatorConnection::run(late, late_store),
                                 asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  // Nothing changes after the subscription starts, so both routes must come from what the plane
  // sends a newcomer.
  EXPECT_TRUE(eventually([&] { return late_store->ready() && late_store->route_count() == 2; }));
  EXPECT_EQ(CoordinatorConnectionPeer::interruptions(*late), 0u);
  // The fixture doesn't know this run, so the test ends it itself and waits for it before the pool
  // is shut down.
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(finished.wait_for(kWait), std::future_status::ready);
}

TEST_F(DevPlaneRoutesTest, KeysAreVerifiedFromTheKeyFile) {
  auto tenant = await(connection->verify(std::string(kKeyA)));
  ASSERT_TRUE(tenant) << tenant.error().display();
  EXPECT_EQ(tenant->tenant_id, "tenant-a");
  EXPECT_FALSE(tenant->expires_at.has_value());
  auto ops = await(connection->verify(std::string(kKeyOps)));
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->tenant_id, "ops");
  // The expiry in the key file comes through unchanged as Unix seconds.
  EXPECT_EQ(ops->expires_at, std::optional<std::int64_t>(4102444800));
  auto unknown = await(connection->verify(std::string(kUnknown)));
  ASSERT_FALSE(unknown);
  // An unknown key is reported as a rejected token, which differs from the Unavailable kind that a
  // failing control plane produces.
  EXPECT_EQ(unknown.error().display(), "invalid bearer token: API key rejected");
}

}  // namespace
}  // namespace qor::ingress::coordinator::testing
