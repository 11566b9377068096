#pragma once
// Client of qor.control.v1.NodeService: node-local create and the lifecycle operations of the
// environments a node holds.

#include "control/clients/client.hpp"
#include "control/messages/all.hpp"

namespace qor::control::clients {

class NodeServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  UnaryResult<EnvironmentResult> create_local_environment(
      Request<LocalEnvironmentCreateRequest> request);
  UnaryResult<CreateSnapshotResponse> create_snapshot(Request<CreateSnapshotRequest> request);
  UnaryResult<EnvironmentResult> delete_environment(Request<DeleteEnvironmentRequest> request);
  UnaryResult<EnvironmentResult> pause_environment(Request<PauseEnvironmentRequest> request);
  UnaryResult<EnvironmentResult> reload_environment(Request<ReloadEnvironmentRequest> request);
  UnaryResult<EnvironmentResult> update_network_policy(Request<UpdateNetworkPolicyRequest> request);
};

}  // namespace qor::control::clients
