// The development control plane's lifecycle operations and snapshot service,
// driven through protoc-generated gRPC++ stubs on loopback.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qor/control/v1/control.grpc.pb.h"
#include "testing/devplane/devplane.hpp"
#include "testing/devplane/tests/rpc_context.hpp"

namespace pb = qor::control::v1;
using qor::testing::devplane_tests::context;

namespace {

pb::CallerContext tenant(const std::string& id) {
  pb::CallerContext c;
  c.set_tenant_id(id);
  return c;
}

class DevPlaneOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    qor::testing::DevPlaneOptions options;
    options.start_delay = std::chrono::milliseconds(100);
    plane_ = std::make_unique<qor::testing::DevPlane>(options);
    auto started = plane_->start();
    ASSERT_TRUE(started) << started.error();
    auto channel = grpc::CreateChannel(plane_->address(), grpc::InsecureChannelCredentials());
    coordinator_ = pb::CoordinatorService::NewStub(channel);
    nodes_ = pb::NodeService::NewStub(channel);
    snapshots_ = pb::SnapshotService::NewStub(channel);
  }

  pb::EnvironmentRecord create(const std::string& id, const std::string& tenant_id) {
    pb::CreateEnvironmentRequest req;
    req.mutable_spec()->set_id(id);
    req.mutable_spec()->set_tenant_id(tenant_id);
    *req.mutable_caller() = tenant(tenant_id);
    pb::EnvironmentResult out;
    auto ctx = context();
    EXPECT_TRUE(coordinator_->CreateEnvironment(ctx.get(), req, &out).ok());
    EXPECT_EQ(out.record().state(), pb::ENVIRONMENT_STATE_RUNNING);
    return out.record();
  }

  pb::CreateSnapshotResponse snapshot(const pb::EnvironmentRecord& record, const std::string& op,
                                      const std::string& name, grpc::Status* status = nullptr) {
    pb::CreateSnapshotRequest req;
    *req.mutable_assignment() = record.assignment();
    *req.mutable_caller() = tenant(record.spec().tenant_id());
    req.set_operation_id(op);
    req.set_expected_revision(record.revision());
    req.add_names(name);
    pb::CreateSnapshotResponse out;
    auto ctx = context();
    auto s = nodes_->CreateSnapshot(ctx.get(), req, &out);
    if (status) *status = s;
    return out;
  }

  std::unique_ptr<qor::testing::DevPlane> plane_;
  std::unique_ptr<pb::CoordinatorService::Stub> coordinator_;
  std::unique_ptr<pb::NodeService::Stub> nodes_;
  std::unique_ptr<pb::SnapshotService::Stub> snapshots_;
};

TEST_F(DevPlaneOperations, PauseLeavesARecoveryPointAndRetireDeletesTheDormant) {
  auto record = create("e1", "t1");

  // Retiring a running environment is refused.
  pb::GetEnvironmentRequest retire;
  retire.set_environment_id("e1");
  *retire.mutable_caller() = tenant("t1");
  pb::EnvironmentResult refused;
  auto ctx = context();
  EXPECT_EQ(coordinator_->RetireDormant(ctx.get(), retire, &refused).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);

  pb::PauseEnvironmentRequest pause;
  *pause.mutable_assignment() = record.assignment();
  *pause.mutable_caller() = tenant("t1");
  pause.set_operation_id("pause-1");
  pause.set_expected_revision(record.revision());
  pause.mutable_retention()->set_ttl_seconds(600);
  pb::EnvironmentResult paused;
  ctx = context();
  ASSERT_TRUE(nodes_->PauseEnvironment(ctx.get(), pause, &paused).ok());
  EXPECT_EQ(paused.durability(), pb::DURABILITY_CONFIRMED);
  EXPECT_EQ(paused.record().state(), pb::ENVIRONMENT_STATE_PAUSED);
  EXPECT_EQ(paused.record().checkpoint().id(), "pause-1");
  EXPECT_GT(paused.record().checkpoint().artifact().size_bytes(), 0);
  EXPECT_TRUE(paused.record().checkpoint().has_expires_at_unix_seconds());
  EXPECT_EQ(paused.record().last_operation().id(), "pause-1");
  EXPECT_EQ(paused.record().last_operation().expected_revision(), record.revision());

  // The same pause again answers the same record.
  pb::EnvironmentResult again;
  ctx = context();
  ASSERT_TRUE(nodes_->PauseEnvironment(ctx.get(), pause, &again).ok());
  EXPECT_EQ(again.record().revision(), paused.record().revision());

  retire.mutable_caller()->set_tenant_id("t2");
  ctx = context();
  EXPECT_EQ(coordinator_->RetireDormant(ctx.get(), retire, &refused).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  retire.mutable_caller()->set_tenant_id("t1");
  pb::EnvironmentResult retired;
  ctx = context();
  ASSERT_TRUE(coordinator_->RetireDormant(ctx.get(), retire, &retired).ok());
  EXPECT_EQ(retired.durability(), pb::DURABILITY_CONFIRMED);
  EXPECT_EQ(retired.record().state(), pb::ENVIRONMENT_STATE_DELETED);
  EXPECT_FALSE(retired.record().resources_held());
}

TEST_F(DevPlaneOperations, InPlaceOperationsCheckTheRevisionAndNameThemselves) {
  auto record = create("e1", "t1");
  pb::UpdateNetworkPolicyRequest network;
  *network.mutable_assignment() = record.assignment();
  *network.mutable_caller() = tenant("t1");
  network.set_operation_id("network-1");
  network.set_expected_revision(record.revision() + 5);
  pb::EnvironmentResult out;
  auto ctx = context();
  EXPECT_EQ(nodes_->UpdateNetworkPolicy(ctx.get(), network, &out).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  network.set_expected_revision(record.revision());
  network.mutable_network_policy()->mutable_dns()->set_default_action(pb::NETWORK_ACTION_DENY);
  ctx = context();
  ASSERT_TRUE(nodes_->UpdateNetworkPolicy(ctx.get(), network, &out).ok());
  EXPECT_EQ(out.record().state(), pb::ENVIRONMENT_STATE_RUNNING);
  EXPECT_GT(out.record().revision(), record.revision());
  EXPECT_EQ(out.record().last_operation().kind(), pb::OPERATION_KIND_UPDATE_NETWORK_POLICY);
  EXPECT_EQ(out.record().spec().execution().network().dns().default_action(),
            pb::NETWORK_ACTION_DENY);

  pb::ReloadEnvironmentRequest reload;
  *reload.mutable_assignment() = record.assignment();
  *reload.mutable_caller() = tenant("t2");
  reload.set_operation_id("reload-1");
  reload.set_expected_revision(out.record().revision());
  ctx = context();
  EXPECT_EQ(nodes_->ReloadEnvironment(ctx.get(), reload, &out).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
}

TEST_F(DevPlaneOperations, SnapshotsAreListedAndDeletedForTheirTenant) {
  auto e1 = create("e1", "t1");
  auto e2 = create("e2", "t2");
  auto first = snapshot(e1, "snapshot-1", "base");
  ASSERT_TRUE(first.has_snapshot());
  EXPECT_EQ(first.snapshot().state(), pb::SNAPSHOT_STATE_READY);
  EXPECT_EQ(first.snapshot().template_().SerializeAsString(),
            first.environment().record().spec().SerializeAsString());
  EXPECT_EQ(first.environment().record().last_operation().kind(), pb::OPERATION_KIND_SNAPSHOT);
  // A repeat of the same operation answers the same snapshot.
  grpc::Status status;
  auto repeat = snapshot(e1, "snapshot-1", "base", &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(repeat.snapshot().id(), first.snapshot().id());
  auto second = snapshot(first.environment().record(), "snapshot-2", "other");
  auto foreign = snapshot(e2, "snapshot-1", "base");

  pb::ListSnapshotsRequest list;
  *list.mutable_caller() = tenant("t1");
  list.set_page_size(1);
  pb::ListSnapshotsResponse page;
  auto ctx = context();
  ASSERT_TRUE(snapshots_->ListSnapshots(ctx.get(), list, &page).ok());
  ASSERT_EQ(page.snapshots_size(), 1);
  EXPECT_EQ(page.snapshots(0).id(), first.snapshot().id());
  list.set_page_token(page.next_page_token());
  ctx = context();
  ASSERT_TRUE(snapshots_->ListSnapshots(ctx.get(), list, &page).ok());
  ASSERT_EQ(page.snapshots_size(), 1);
  EXPECT_EQ(page.snapshots(0).id(), second.snapshot().id());
  EXPECT_TRUE(page.next_page_token().empty());

  pb::DeleteSnapshotRequest remove;
  remove.set_snapshot_id(foreign.snapshot().id());
  *remove.mutable_caller() = tenant("t1");
  pb::ReusableSnapshot removed;
  ctx = context();
  EXPECT_EQ(snapshots_->DeleteSnapshot(ctx.get(), remove, &removed).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  remove.set_snapshot_id(first.snapshot().id());
  ctx = context();
  ASSERT_TRUE(snapshots_->DeleteSnapshot(ctx.get(), remove, &removed).ok());
  EXPECT_EQ(removed.state(), pb::SNAPSHOT_STATE_DELETED);
  pb::GetSnapshotRequest get;
  get.set_snapshot_id(first.snapshot().id());
  pb::ReusableSnapshot gone;
  ctx = context();
  EXPECT_EQ(snapshots_->GetSnapshot(ctx.get(), get, &gone).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

}  // namespace
