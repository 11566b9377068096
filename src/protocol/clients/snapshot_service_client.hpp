#pragma once
// Client of qor.control.v1.SnapshotService: lists, reads and deletes reusable snapshots.

#include "protocol/clients/client.hpp"
#include "protocol/control.hpp"

namespace qor::protocol::control {

class SnapshotServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  UnaryResult<ListSnapshotsResponse> list_snapshots(Request<ListSnapshotsRequest> request);
  UnaryResult<ReusableSnapshot> get_snapshot(Request<GetSnapshotRequest> request);
  UnaryResult<ReusableSnapshot> delete_snapshot(Request<DeleteSnapshotRequest> request);
};

}  // namespace qor::protocol::control
