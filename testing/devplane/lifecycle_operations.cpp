// The development control plane's lifecycle operations beyond create and
// delete: pause with a recovery point, reload, network-policy update and
// snapshot on the simulated nodes, retiring a dormant (paused) environment on
// the Coordinator, and the snapshot service.
//
// Each node operation is keyed by its operation id: a repeat of the
// operation the record names as its last one answers the record as it is,
// so a caller that lost an answer can ask again and get the same outcome.

#include <fmt/format.h>

#include <algorithm>

#include "testing/devplane/plane_impl.hpp"

namespace qor::testing {

namespace {

// Size reported for every simulated checkpoint artifact.
constexpr std::int64_t kArtifactBytes = 64 << 20;
constexpr std::uint32_t kDefaultSnapshotPage = 100;

grpc::Status denied() {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      "environment is owned by another tenant");
}

bool names_operation(const pb::EnvironmentRecord& record, const std::string& operation_id,
                     pb::OperationKind kind, std::uint64_t expected_revision) {
  if (!record.has_last_operation()) return false;
  const auto& last = record.last_operation();
  return last.id() == operation_id && last.kind() == kind &&
         last.expected_revision() == expected_revision;
}

// The target checks of a node operation that has not run yet.
grpc::Status check_target(const pb::EnvironmentRecord& record, const pb::CallerContext& caller,
                          const pb::Assignment& assignment, std::uint64_t expected_revision) {
  if (!visible(caller, record)) return denied();
  if (assignment.generation() != record.assignment().generation()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "assignment generation changed");
  }
  // 0 checks nothing, as for the plain pause of older callers.
  if (expected_revision != 0 && expected_revision != record.revision()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "environment revision changed");
  }
  return grpc::Status::OK;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool snapshot_visible(const pb::CallerContext& caller, const pb::ReusableSnapshot& snapshot) {
  return caller.administrator() || caller.tenant_id() == snapshot.template_().tenant_id();
}

}  // namespace

// ---- forwarders ---------------------------------------------------------------

grpc::Status CoordinatorServiceImpl::RetireDormant(grpc::ServerContext*,
                                                   const pb::GetEnvironmentRequest* req,
                                                   pb::EnvironmentResult* out) {
  return plane_->retire_dormant(*req, out);
}
grpc::Status NodeServiceImpl::CreateSnapshot(grpc::ServerContext*,
                                             const pb::CreateSnapshotRequest* req,
                                             pb::CreateSnapshotResponse* out) {
  return plane_->create_snapshot(*req, out);
}
grpc::Status NodeServiceImpl::ReloadEnvironment(grpc::ServerContext*,
                                                const pb::ReloadEnvironmentRequest* req,
                                                pb::EnvironmentResult* out) {
  return plane_->reload(*req, out);
}
grpc::Status NodeServiceImpl::UpdateNetworkPolicy(grpc::ServerContext*,
                                                  const pb::UpdateNetworkPolicyRequest* req,
                                                  pb::EnvironmentResult* out) {
  return plane_->update_network(*req, out);
}
grpc::Status SnapshotServiceImpl::GetSnapshot(grpc::ServerContext*,
                                              const pb::GetSnapshotRequest* req,
                                              pb::ReusableSnapshot* out) {
  return plane_->get_snapshot(*req, out);
}
grpc::Status SnapshotServiceImpl::ListSnapshots(grpc::ServerContext*,
                                                const pb::ListSnapshotsRequest* req,
                                                pb::ListSnapshotsResponse* out) {
  return plane_->list_snapshots(*req, out);
}
grpc::Status SnapshotServiceImpl::DeleteSnapshot(grpc::ServerContext*,
                                                 const pb::DeleteSnapshotRequest* req,
                                                 pb::ReusableSnapshot* out) {
  return plane_->delete_snapshot(*req, out);
}

// ---- node operations ------------------------------------------------------------

grpc::Status DevPlane::Impl::pause_with_checkpoint(const pb::PauseEnvironmentRequest& req,
                                                   pb::EnvironmentResult* out) {
  std::lock_guard lock(mu_);
  auto it = environments_.find(req.assignment().environment_id());
  if (it == environments_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "environment not found");
  }
  auto& record = it->second;
  const bool repeat = record.state() == pb::ENVIRONMENT_STATE_PAUSED &&
                      names_operation(record, req.operation_id(), pb::OPERATION_KIND_PAUSE,
                                      req.expected_revision());
  if (!repeat) {
    if (auto s = check_target(record, req.caller(), req.assignment(), req.expected_revision());
        !s.ok()) {
      return s;
    }
    if (record.state() != pb::ENVIRONMENT_STATE_RUNNING) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "environment is not running");
    }
    auto* op = record.mutable_last_operation();
    op->set_id(req.operation_id());
    op->set_kind(pb::OPERATION_KIND_PAUSE);
    op->set_expected_revision(req.expected_revision());
    set_state(record, pb::ENVIRONMENT_STATE_PAUSING);
    auto* point = record.mutable_checkpoint();
    point->Clear();
    point->set_id(req.operation_id());
    point->set_source_runtime_id(record.runtime().id());
    auto* artifact = point->mutable_artifact();
    artifact->set_storage("local");
    artifact->set_location(
        fmt::format("devplane://checkpoints/{}/{}", record.spec().id(), req.operation_id()));
    artifact->set_size_bytes(kArtifactBytes);
    if (req.retention().policy_case() == pb::RetentionPolicy::kTtlSeconds) {
      point->set_expires_at_unix_seconds(unix_now() + req.retention().ttl_seconds());
    }
    set_state(record, pb::ENVIRONMENT_STATE_PAUSED);
  } else if (!visible(req.caller(), record)) {
    return denied();
  }
  *out->mutable_record() = record;
  out->set_durability(pb::DURABILITY_CONFIRMED);
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::operate_in_place(
    const pb::Assignment& assignment, const pb::CallerContext& caller,
    const std::string& operation_id, std::uint64_t expected_revision, pb::OperationKind kind,
    const std::function<void(pb::EnvironmentRecord&)>& change, pb::EnvironmentResult* out,
    bool* repeated) {
  auto it = environments_.find(assignment.environment_id());
  if (it == environments_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "environment not found");
  }
  auto& record = it->second;
  *repeated = names_operation(record, operation_id, kind, expected_revision);
  if (*repeated) {
    if (!visible(caller, record)) return denied();
  } else {
    if (auto s = check_target(record, caller, assignment, expected_revision); !s.ok()) return s;
    if (record.state() != pb::ENVIRONMENT_STATE_RUNNING) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "environment is not running");
    }
    auto* op = record.mutable_last_operation();
    op->set_id(operation_id);
    op->set_kind(kind);
    op->set_expected_revision(expected_revision);
    if (change) change(record);
    // Stays running; the revision moves and the directory hears of it.
    set_state(record, pb::ENVIRONMENT_STATE_RUNNING);
  }
  *out->mutable_record() = record;
  out->set_durability(pb::DURABILITY_CONFIRMED);
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::reload(const pb::ReloadEnvironmentRequest& req,
                                    pb::EnvironmentResult* out) {
  std::lock_guard lock(mu_);
  bool repeated = false;
  return operate_in_place(req.assignment(), req.caller(), req.operation_id(),
                          req.expected_revision(), pb::OPERATION_KIND_RELOAD, nullptr, out,
                          &repeated);
}

grpc::Status DevPlane::Impl::update_network(const pb::UpdateNetworkPolicyRequest& req,
                                            pb::EnvironmentResult* out) {
  std::lock_guard lock(mu_);
  bool repeated = false;
  return operate_in_place(
      req.assignment(), req.caller(), req.operation_id(), req.expected_revision(),
      pb::OPERATION_KIND_UPDATE_NETWORK_POLICY,
      [&](pb::EnvironmentRecord& record) {
        auto* execution = record.mutable_spec()->mutable_execution();
        if (req.has_network_policy()) {
          *execution->mutable_network() = req.network_policy();
        } else {
          execution->clear_network();
        }
      },
      out, &repeated);
}

grpc::Status DevPlane::Impl::create_snapshot(const pb::CreateSnapshotRequest& req,
                                             pb::CreateSnapshotResponse* out) {
  std::lock_guard lock(mu_);
  bool repeated = false;
  auto* result = out->mutable_environment();
  auto status =
      operate_in_place(req.assignment(), req.caller(), req.operation_id(), req.expected_revision(),
                       pb::OPERATION_KIND_SNAPSHOT, nullptr, result, &repeated);
  if (!status.ok()) {
    out->clear_environment();
    return status;
  }
  const auto& record = result->record();
  const auto key = std::make_pair(record.spec().id(), req.operation_id());
  if (repeated) {
    auto made = snapshot_operations_.find(key);
    if (made != snapshot_operations_.end()) {
      auto snapshot = snapshots_.find(made->second);
      if (snapshot != snapshots_.end()) *out->mutable_snapshot() = snapshot->second;
    }
    return grpc::Status::OK;
  }
  pb::ReusableSnapshot snapshot;
  snapshot.set_id(fmt::format("snap-{}-{}", epoch_, ++snapshot_counter_));
  for (const auto& name : req.names()) snapshot.add_names(name);
  *snapshot.mutable_template_() = record.spec();
  snapshot.set_source_node_id(record.assignment().node_id());
  snapshot.set_source_runtime_id(record.runtime().id());
  auto* artifact = snapshot.mutable_artifact();
  artifact->set_storage("local");
  artifact->set_location(fmt::format("devplane://snapshots/{}", snapshot.id()));
  artifact->set_size_bytes(kArtifactBytes);
  snapshot.set_revision(1);
  snapshot.set_state(pb::SNAPSHOT_STATE_READY);
  snapshot.add_references()->set_environment_id(record.spec().id());
  snapshot_operations_[key] = snapshot.id();
  *out->mutable_snapshot() = snapshot;
  snapshots_.emplace(snapshot.id(), std::move(snapshot));
  return grpc::Status::OK;
}

// ---- Coordinator ------------------------------------------------------------------

grpc::Status DevPlane::Impl::retire_dormant(const pb::GetEnvironmentRequest& req,
                                            pb::EnvironmentResult* out) {
  std::lock_guard lock(mu_);
  auto it = environments_.find(req.environment_id());
  if (it == environments_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "environment not found");
  }
  auto& record = it->second;
  if (!visible(req.caller(), record)) return denied();
  switch (record.state()) {
    case pb::ENVIRONMENT_STATE_PAUSED:
      set_state(record, pb::ENVIRONMENT_STATE_DELETED);
      break;
    case pb::ENVIRONMENT_STATE_DELETED:
      break;  // already retired: the same answer again
    default:
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "environment is not dormant");
  }
  *out->mutable_record() = record;
  out->set_durability(pb::DURABILITY_CONFIRMED);
  return grpc::Status::OK;
}

// ---- snapshot service ---------------------------------------------------------------

grpc::Status DevPlane::Impl::list_snapshots(const pb::ListSnapshotsRequest& req,
                                            pb::ListSnapshotsResponse* out) {
  std::lock_guard lock(mu_);
  const std::uint32_t limit = req.page_size() == 0 ? kDefaultSnapshotPage : req.page_size();
  auto it =
      req.page_token().empty() ? snapshots_.begin() : snapshots_.upper_bound(req.page_token());
  for (; it != snapshots_.end(); ++it) {
    const auto& snapshot = it->second;
    if (!snapshot_visible(req.caller(), snapshot)) continue;
    if (!req.name().empty() && std::find(snapshot.names().begin(), snapshot.names().end(),
                                         req.name()) == snapshot.names().end()) {
      continue;
    }
    if (static_cast<std::uint32_t>(out->snapshots_size()) == limit) {
      out->set_next_page_token(out->snapshots(out->snapshots_size() - 1).id());
      break;
    }
    *out->add_snapshots() = snapshot;
  }
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::get_snapshot(const pb::GetSnapshotRequest& req,
                                          pb::ReusableSnapshot* out) {
  std::lock_guard lock(mu_);
  auto it = snapshots_.find(req.snapshot_id());
  if (it == snapshots_.end())
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "snapshot not found");
  *out = it->second;
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::delete_snapshot(const pb::DeleteSnapshotRequest& req,
                                             pb::ReusableSnapshot* out) {
  std::lock_guard lock(mu_);
  auto it = snapshots_.find(req.snapshot_id());
  if (it == snapshots_.end())
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "snapshot not found");
  if (!snapshot_visible(req.caller(), it->second)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "snapshot is owned by another tenant");
  }
  *out = std::move(it->second);
  out->set_state(pb::SNAPSHOT_STATE_DELETED);
  snapshots_.erase(it);
  return grpc::Status::OK;
}

}  // namespace qor::testing
