/*
 * Declares unary calls that each take a message with its metadata and return an awaitable, which
 * yields either the typed reply or a status; the channel and call settings live in the shared
 * base.
 */
#pragma once
// Client of qor.control.v1.NodeService: node-local create and the lifecycle operations of the
// environments a node holds.

#include "control/clients/client.hpp"
#include "control/messages/node.hpp"

namespace qor::control::clients {

// The inherited constructors accept a plain channel or an intercepted pair, and default to
// ordinary CallOptions rather than the larger directory-stream receive limit.
class NodeServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  [[nodiscard]] UnaryResult<EnvironmentResult> create_local_environment(
      Request<LocalEnvironmentCreateRequest> request);
  // The one call here that does not answer with an EnvironmentResult, so handling shared by the
  // others does not fit its reply.
  [[nodiscard]] UnaryResult<CreateSnapshotResponse> create_snapshot(
      Request<CreateSnapshotRequest> request);
  [[nodiscard]] UnaryResult<EnvironmentResult> delete_environment(
      Request<DeleteEnvironmentRequest> request);
  [[nodiscard]] UnaryResult<EnvironmentResult> pause_environment(
      Request<PauseEnvironmentRequest> request);
  [[nodiscard]] UnaryResult<EnvironmentResult> reload_environment(
      Request<ReloadEnvironmentRequest> request);
  [[nodiscard]] UnaryResult<EnvironmentResult> update_network_policy(
      Request<UpdateNetworkPolicyRequest> request);
};

}  // namespace qor::control::clients
