#include "tests/ingress/common/plane_client.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <map>

#include "qor/control/v1/control.grpc.pb.h"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::test_support {

namespace pb = qor::control::v1;

static_assert(kEnvironmentRunning == pb::ENVIRONMENT_STATE_RUNNING);
static_assert(kEnvironmentPaused == pb::ENVIRONMENT_STATE_PAUSED);

struct PlaneClient::Impl {
  std::chrono::seconds deadline;
  std::unique_ptr<pb::CoordinatorService::Stub> coordinator;
  std::unique_ptr<pb::NodeService::Stub> node;
  std::map<std::string, pb::EnvironmentRecord> records;

  void set_deadline(grpc::ClientContext& ctx) const {
    ctx.set_deadline(std::chrono::system_clock::now() + ::qor::testing::scaled(deadline));
  }
};

namespace {
std::string describe(const grpc::Status& status) {
  if (status.ok()) return {};
  return fmt::format("status {}: {}", static_cast<int>(status.error_code()),
                     status.error_message());
}
}  // namespace

PlaneClient::PlaneClient(const std::string& address, std::chrono::seconds deadline)
    : impl_(std::make_unique<Impl>()) {
  impl_->deadline = deadline;
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  impl_->coordinator = pb::CoordinatorService::NewStub(channel);
  impl_->node = pb::NodeService::NewStub(channel);
}

PlaneClient::~PlaneClient() = default;

std::string PlaneClient::create(const EnvironmentSpec& spec) {
  pb::CreateEnvironmentRequest req;
  req.mutable_spec()->set_id(spec.id);
  req.mutable_spec()->set_tenant_id(spec.tenant);
  req.mutable_spec()->set_image(spec.image);
  const bool data_plane = spec.tunnel != 0 || spec.port_forward != 0;
  if (!spec.ports.empty() || data_plane) {
    auto* execution = req.mutable_spec()->mutable_execution();
    for (auto port : spec.ports) execution->add_ports(port);
    if (data_plane) {
      execution->mutable_data_plane()->set_tunnel(pb::DataPlaneSecurityMode(spec.tunnel));
      execution->mutable_data_plane()->set_port_forward(
          pb::DataPlaneSecurityMode(spec.port_forward));
    }
  }
  req.mutable_caller()->set_tenant_id(spec.tenant);
  pb::EnvironmentResult out;
  grpc::ClientContext ctx;
  impl_->set_deadline(ctx);
  auto status = impl_->coordinator->CreateEnvironment(&ctx, req, &out);
  if (status.ok()) impl_->records[spec.id] = out.record();
  return describe(status);
}

std::string PlaneClient::pause(const std::string& id, const std::string& operation_id) {
  const auto& record = impl_->records[id];
  pb::PauseEnvironmentRequest req;
  *req.mutable_assignment() = record.assignment();
  req.mutable_caller()->set_tenant_id(record.spec().tenant_id());
  req.set_operation_id(operation_id);
  pb::EnvironmentResult out;
  grpc::ClientContext ctx;
  impl_->set_deadline(ctx);
  return describe(impl_->node->PauseEnvironment(&ctx, req, &out));
}

}  // namespace qor::ingress::test_support
