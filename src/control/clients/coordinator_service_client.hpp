#pragma once
// Client of qor.control.v1.CoordinatorService: places, creates, wakes and retires environments,
// holds the scheduling queue and streams the node directory.

#include "control/clients/client.hpp"
#include "control/messages/all.hpp"

namespace qor::control::clients {

class CoordinatorServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  UnaryResult<EnvironmentResult> create_environment(Request<CreateEnvironmentRequest> request);
  UnaryResult<GetEnvironmentResponse> get_environment(Request<GetEnvironmentRequest> request);
  // Same request message as get_environment; only the path differs.
  UnaryResult<EnvironmentResult> retire_dormant(Request<GetEnvironmentRequest> request);
  UnaryResult<GetEnvironmentResponse> ensure_running(Request<EnsureRunningRequest> request);
  UnaryResult<GetSchedulingQueueResponse> get_scheduling_queue(
      Request<GetSchedulingQueueRequest> request);
  UnaryResult<NodeSchedulingState> set_node_scheduling(Request<SetNodeSchedulingRequest> request);
  // Opens the stream: returns once the response headers arrived. The request
  // carries no metadata but the caller identity (no trace context, no timeout).
  StreamResult<NodeDirectory> watch_nodes(WatchNodesRequest message);
};

}  // namespace qor::control::clients
