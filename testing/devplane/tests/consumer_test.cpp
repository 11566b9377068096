// The plane's watch streams as the API server consumes them: every frame,
// decoded with our own codec, must be accepted by the API server's environment
// and node directories, and the directories must end up showing what happened.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>

#include "apiserver/clients/environment_directory.hpp"
#include "apiserver/clients/node_directory.hpp"
#include "control/messages/all.hpp"
#include "proto/codec.hpp"
#include "qor/control/v1/control.grpc.pb.h"
#include "testing/devplane/devplane.hpp"
#include "testing/devplane/tests/rpc_context.hpp"

namespace pb = qor::control::v1;
using qor::testing::devplane_tests::context;
namespace control = qor::control;
using qor::testing::DevPlane;

namespace {

// Crosses from the protoc-generated type to our own by way of the wire: the message is serialized
// and its bytes go through our codec. A failed decode is recorded without stopping the test, and
// an empty `Ours` is returned, so the caller may go on to fail on that as well.
template <class Ours, class Theirs>
Ours ours(const Theirs& message) {
  auto decoded = qor::proto::decode<Ours>(message.SerializeAsString());
  EXPECT_TRUE(decoded.has_value());
  return decoded ? std::move(*decoded) : Ours{};
}

class ConsumerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests use `plane_` and `channel_`
  // unchecked. The node directory test counts on there being two nodes.
  void SetUp() override {
    qor::testing::DevPlaneOptions options;
    options.start_delay = std::chrono::milliseconds(200);
    options.nodes = 2;
    plane_ = std::make_unique<DevPlane>(options);
    auto started = plane_->start();
    ASSERT_TRUE(started) << started.error();
    channel_ = grpc::CreateChannel(plane_->address(), grpc::InsecureChannelCredentials());
  }
  std::unique_ptr<DevPlane> plane_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace

TEST_F(ConsumerTest, EnvironmentDirectoryAcceptsEveryFrame) {
  auto directory_stub = pb::EnvironmentDirectoryService::NewStub(channel_);
  auto coordinator = pb::CoordinatorService::NewStub(channel_);
  auto nodes = pb::NodeService::NewStub(channel_);
  qor::apiserver::clients::environment_directory::EnvironmentDirectory mirror;

  // Declared before the reader and so destroyed after it: a gRPC stream needs its context for as
  // long as it lives.
  auto watch_ctx = context();
  auto reader = directory_stub->WatchEnvironments(watch_ctx.get(), {});
  // Applies frames until `done` holds of the mirror; every frame must apply.
  auto apply_until = [&](auto done) {
    // `done` is asked before each read, because a read blocks while nothing new is sent. The count
    // bounds the loop at 50 frames, and the final return asks once more, on behalf of the 50th.
    for (int i = 0; i < 50; ++i) {
      if (done()) return true;
      pb::EnvironmentDirectoryFrame frame;
      if (!reader->Read(&frame)) return false;
      auto applied = mirror.update(ours<control::EnvironmentDirectoryFrame>(frame));
      EXPECT_TRUE(applied.has_value()) << applied.error().message;
      if (!applied) return false;
    }
    return done();
  };
  pb::EnvironmentDirectoryFrame reset;
  // The opening frame is applied before the create, so the new record has to reach the mirror
  // through a later frame.
  ASSERT_TRUE(reader->Read(&reset));
  ASSERT_TRUE(mirror.update(ours<control::EnvironmentDirectoryFrame>(reset)));

  pb::CreateEnvironmentRequest create;
  create.mutable_spec()->set_id("env-c");
  create.mutable_caller()->set_tenant_id("tenant-a");
  pb::EnvironmentResult created;
  auto create_ctx = context();
  ASSERT_TRUE(coordinator->CreateEnvironment(create_ctx.get(), create, &created).ok());

  // The mirror shows the created record running, at the created revision:
  // what the API server requires before it answers a create.
  auto running = [&] {
    auto entry = mirror.get("env-c");
    return entry && entry->record && entry->record->state == control::EnvironmentState::Running &&
           entry->record->revision >= created.record().revision();
  };
  ASSERT_TRUE(apply_until(running));

  pb::DeleteEnvironmentRequest del;
  *del.mutable_assignment() = created.record().assignment();
  del.mutable_caller()->set_tenant_id("tenant-a");
  pb::EnvironmentResult deleted;
  auto del_ctx = context();
  ASSERT_TRUE(nodes->DeleteEnvironment(del_ctx.get(), del, &deleted).ok());
  auto gone = [&] {
    auto entry = mirror.get("env-c");
    // Just NotFound counts as gone; a lookup that fails for another reason keeps `apply_until`
    // reading.
    return !entry && entry.error().code == qor::net::grpc::StatusCode::NotFound;
  };
  ASSERT_TRUE(apply_until(gone));
  watch_ctx->TryCancel();
}

TEST_F(ConsumerTest, NodeDirectoryAcceptsEveryMessageAndSelectsLocalNodes) {
  auto coordinator = pb::CoordinatorService::NewStub(channel_);
  qor::apiserver::clients::directory::Directory directory;
  auto ctx = context();
  auto reader = coordinator->WatchNodes(ctx.get(), {});
  // Nothing changes between these reads, so the directory must also accept a list it already
  // holds.
  for (int i = 0; i < 3; ++i) {
    pb::NodeDirectory message;
    ASSERT_TRUE(reader->Read(&message));
    auto applied = directory.update(ours<control::NodeDirectory>(message));
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
  }
  auto all = directory.snapshot();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  // Two selections in a row must differ: the choice moves on between the two nodes instead of
  // sticking to one.
  auto first = directory.select();
  auto second = directory.select();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->node_id, second->node_id);
  // The simulated nodes share the plane's address, so it does not matter which of them came first.
  EXPECT_EQ(first->address, "http://" + plane_->address());
  ctx->TryCancel();
}
