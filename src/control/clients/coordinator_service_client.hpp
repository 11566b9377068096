#pragma once
// Client of qor.control.v1.CoordinatorService: places, creates, wakes and retires environments,
// holds the scheduling queue and streams the node directory.

#include "control/clients/client.hpp"
#include "control/messages/coordinator.hpp"

namespace qor::control::clients {

class CoordinatorServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  [[nodiscard]] UnaryResult<EnvironmentResult> create_environment(
      Request<CreateEnvironmentRequest> request);
  [[nodiscard]] UnaryResult<GetEnvironmentResponse> get_environment(
      Request<GetEnvironmentRequest> request);
  // Same request message as get_environment; only the path differs.
  [[nodiscard]] UnaryResult<EnvironmentResult> retire_dormant(
      Request<GetEnvironmentRequest> request);
  [[nodiscard]] UnaryResult<GetEnvironmentResponse> ensure_running(
      Request<EnsureRunningRequest> request);
  [[nodiscard]] UnaryResult<GetSchedulingQueueResponse> get_scheduling_queue(
      Request<GetSchedulingQueueRequest> request);
  [[nodiscard]] UnaryResult<NodeSchedulingState> set_node_scheduling(
      Request<SetNodeSchedulingRequest> request);
  // Opens the stream: returns once the response headers arrived. The request
  // carries no metadata but the caller identity (no trace context, no timeout).
  [[nodiscard]] StreamResult<NodeDirectory> watch_nodes(WatchNodesRequest message);
};

}  // namespace qor::control::clients
