#pragma once
// Client of qor.control.v1.SnapshotService: lists, reads and deletes reusable snapshots.

#include "control/clients/client.hpp"
#include "control/messages/snapshot.hpp"

namespace qor::control::clients {

class SnapshotServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  [[nodiscard]] UnaryResult<ListSnapshotsResponse> list_snapshots(
      Request<ListSnapshotsRequest> request);
  [[nodiscard]] UnaryResult<ReusableSnapshot> get_snapshot(Request<GetSnapshotRequest> request);
  [[nodiscard]] UnaryResult<ReusableSnapshot> delete_snapshot(
      Request<DeleteSnapshotRequest> request);
};

}  // namespace qor::control::clients
