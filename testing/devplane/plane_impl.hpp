#pragma once
// The development control plane's inside, shared by its source files: the
// plane's state and handlers (`DevPlane::Impl`) and the gRPC service classes
// that forward to them. Each area of the control plane keeps its handlers in a
// source file of its own.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "qor/control/v1/control.grpc.pb.h"
#include "testing/devplane/devplane.hpp"
#include "testing/devplane/relay.hpp"

namespace qor::testing {

namespace pb = qor::control::v1;

// ---------------------------------------------------------------------------
// The plane

using Clock = std::chrono::steady_clock;

// Changes kept for incremental directory frames; a watcher that fell further
// behind gets a reset frame instead.
inline constexpr std::size_t kChangeLogLimit = 4096;
// How often a blocked handler looks at its call's cancellation.
inline constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Longest a create or an ensure-running waits for the environment to run when
// the caller set no deadline of its own.
inline constexpr auto kDefaultWait = std::chrono::seconds(30);
// Answer this much before the caller's deadline, so the answer still arrives.
inline constexpr auto kDeadlineMargin = std::chrono::milliseconds(250);

inline bool visible(const pb::CallerContext& caller, const pb::EnvironmentRecord& record) {
  return caller.administrator() || caller.tenant_id() == record.spec().tenant_id();
}

inline bool same_assignment(const pb::Assignment& a, const pb::Assignment& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

// The steady-clock instant of a wall-clock time; times more than a day away
// are clamped to a day, which is longer than any wait here.
inline Clock::time_point steady_from_system(std::chrono::system_clock::time_point t) {
  constexpr auto kDay = std::chrono::hours(24);
  auto now = std::chrono::system_clock::now();
  if (t > now + kDay) return Clock::now() + kDay;
  if (t < now - kDay) return Clock::now() - kDay;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(t - now);
}

class DevPlane::Impl {
 public:
  explicit Impl(DevPlaneOptions options) : options_(std::move(options)) {
    epoch_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    if (epoch_ == 0) epoch_ = 1;
    if (options_.node_valid_for <= std::chrono::milliseconds(0)) {
      options_.node_valid_for = std::chrono::milliseconds(3000);
    }
  }

  ~Impl() { stop(); }

  std::expected<void, std::string> start();
  void stop();

  std::uint16_t port() const { return port_; }
  std::string address() const { return address_; }
  std::string relay_address() const;
  std::vector<EnvironmentView> environments() const;
  // Whether the environment runs now (asked by the node relay).
  bool relay_runs(const std::string& id) const;
  // The environment's variables (asked by the relay's agent servers).
  std::map<std::string, std::string> relay_variables(const std::string& id) const;
  // The relay's exec daemon of an environment; null without a relay.
  ExecdFake* execd(const std::string& environment_id);
  // RST_STREAM frames the relay received; empty without a relay.
  std::vector<std::pair<std::int32_t, std::uint32_t>> relay_resets() const;
  std::uint64_t relay_goaways() const;
  void hang_relay_connects(const std::string& environment_id, bool hang);
  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t revision() const {
    std::lock_guard lock(mu_);
    return revision_;
  }

  // Handlers.
  grpc::Status verify_api_key(const pb::VerifyApiKeyRequest& req, pb::VerifyApiKeyResponse* out);
  grpc::Status create(grpc::ServerContext* ctx, const pb::CreateEnvironmentRequest& req,
                      const std::string* session_id, pb::EnvironmentResult* out);
  grpc::Status get(const pb::GetEnvironmentRequest& req, pb::GetEnvironmentResponse* out);
  grpc::Status ensure_running(grpc::ServerContext* ctx, const pb::EnsureRunningRequest& req,
                              pb::GetEnvironmentResponse* out);
  grpc::Status remove(const pb::DeleteEnvironmentRequest& req, pb::EnvironmentResult* out);
  grpc::Status pause(const pb::PauseEnvironmentRequest& req, pb::EnvironmentResult* out);
  // A node operation: moves the record through `passing` to `done`.
  struct Operation {
    pb::OperationKind kind;
    pb::EnvironmentState passing;
    pb::EnvironmentState done;
    bool needs_running;
  };
  grpc::Status operate(const pb::Assignment& assignment, const pb::CallerContext& caller,
                       const std::string& operation_id,
                       std::optional<std::uint64_t> expected_revision, const Operation& operation,
                       pb::EnvironmentResult* out);
  grpc::Status set_node_scheduling(const pb::SetNodeSchedulingRequest& req,
                                   pb::NodeSchedulingState* out);
  grpc::Status watch_nodes(grpc::ServerContext* ctx, grpc::ServerWriter<pb::NodeDirectory>* out);
  grpc::Status watch_environments(grpc::ServerContext* ctx,
                                  grpc::ServerWriter<pb::EnvironmentDirectoryFrame>* out);
  // Lifecycle operations and snapshots (lifecycle_operations.cpp).
  grpc::Status pause_with_checkpoint(const pb::PauseEnvironmentRequest& req,
                                     pb::EnvironmentResult* out);
  grpc::Status reload(const pb::ReloadEnvironmentRequest& req, pb::EnvironmentResult* out);
  grpc::Status update_network(const pb::UpdateNetworkPolicyRequest& req,
                              pb::EnvironmentResult* out);
  grpc::Status create_snapshot(const pb::CreateSnapshotRequest& req,
                               pb::CreateSnapshotResponse* out);
  grpc::Status retire_dormant(const pb::GetEnvironmentRequest& req, pb::EnvironmentResult* out);
  grpc::Status list_snapshots(const pb::ListSnapshotsRequest& req, pb::ListSnapshotsResponse* out);
  grpc::Status get_snapshot(const pb::GetSnapshotRequest& req, pb::ReusableSnapshot* out);
  grpc::Status delete_snapshot(const pb::DeleteSnapshotRequest& req, pb::ReusableSnapshot* out);
  // The ingress's side (routes.cpp): the route stream (a full frame, then
  // deltas as environments start, pause and go) and GetEnvironment asked on
  // the ingress's own authority (no caller context).
  grpc::Status watch_routes(grpc::ServerContext* ctx, grpc::ServerWriter<pb::RouteFrame>* out);
  grpc::Status describe(const pb::GetEnvironmentRequest& req, pb::GetEnvironmentResponse* out);
  std::size_t create_calls() const { return create_calls_.load(); }

  // Views and key administration (views.cpp). Keys created here verify
  // through verify_any_key, as do those of the key table.
  grpc::Status verify_any_key(const pb::VerifyApiKeyRequest& req, pb::VerifyApiKeyResponse* out);
  grpc::Status scheduling_queue(const pb::GetSchedulingQueueRequest& req,
                                pb::GetSchedulingQueueResponse* out);
  grpc::Status create_tenant_key(const pb::CreateTenantKeyRequest& req,
                                 pb::CreateTenantKeyResponse* out);
  grpc::Status list_tenant_keys(const pb::ListTenantKeysRequest& req,
                                pb::ListTenantKeysResponse* out);
  grpc::Status revoke_tenant_key(const pb::RevokeTenantKeyRequest& req,
                                 pb::RevokeTenantKeyResponse* out);

 private:
  struct Transition {
    Clock::time_point when;
    std::string id;
    std::uint64_t generation;
    pb::EnvironmentState from;
    pb::EnvironmentState to;
    bool operator>(const Transition& o) const { return when > o.when; }
  };

  // All below with mu_ held.
  void touch(const std::string& id);
  void set_state(pb::EnvironmentRecord& record, pb::EnvironmentState state);
  void schedule_start(const pb::EnvironmentRecord& record, pb::EnvironmentState first);
  pb::GetEnvironmentResponse owner(const pb::EnvironmentRecord& record) const;
  pb::EnvironmentDirectoryFrame reset_frame() const;
  void add_upsert(pb::EnvironmentDirectoryFrame& frame, const pb::EnvironmentRecord& record) const;
  pb::NodeDirectory node_frame() const;
  const pb::NodeEndpoint* pick_node();
  // Waits (mu_ held through `lock`) until `id` leaves the starting states, the
  // deadline passes, the call is cancelled or the plane stops.
  void wait_settled(std::unique_lock<std::mutex>& lock, grpc::ServerContext* ctx,
                    const std::string& id, Clock::time_point until);
  Clock::time_point wait_limit(grpc::ServerContext* ctx, Clock::duration fallback) const;

  void run_transitions();

  DevPlaneOptions options_;
  std::uint64_t epoch_ = 1;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::uint16_t port_ = 0;
  std::string address_;
  std::thread timer_thread_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // environments, nodes, stopping
  bool stopping_ = false;
  bool running_ = false;
  std::map<std::string, pb::EnvironmentRecord> environments_;
  std::vector<pb::NodeEndpoint> nodes_;
  std::size_t node_cursor_ = 0;
  std::uint64_t nodes_version_ = 0;
  std::uint64_t revision_ = 1;
  std::deque<std::pair<std::uint64_t, std::string>> changes_;
  std::uint64_t changes_floor_ = 1;  // oldest revision an incremental frame may start from
  std::uint64_t runtime_counter_ = 0;
  std::priority_queue<Transition, std::vector<Transition>, std::greater<>> transitions_;
  // Reusable snapshots by id, and the snapshot each (environment id,
  // operation id) made, so a repeated snapshot operation answers the same one.
  std::map<std::string, pb::ReusableSnapshot> snapshots_;
  std::map<std::pair<std::string, std::string>, std::string> snapshot_operations_;
  std::uint64_t snapshot_counter_ = 0;
  // A running environment's in-place operation (reload, network, snapshot);
  // `change` edits the record before its revision moves. mu_ held.
  grpc::Status operate_in_place(const pb::Assignment& assignment, const pb::CallerContext& caller,
                                const std::string& operation_id, std::uint64_t expected_revision,
                                pb::OperationKind kind,
                                const std::function<void(pb::EnvironmentRecord&)>& change,
                                pb::EnvironmentResult* out, bool* repeated);

  // Route stream helpers (routes.cpp), mu_ held.
  std::optional<pb::PublishedRoute> published_route(const pb::EnvironmentRecord& record) const;

  // Creates received (create_calls.cpp).
  std::atomic<std::size_t> create_calls_{0};
  // Tenant keys created through the credential service (views.cpp), under
  // their own lock. Only the SHA-256 digest of each secret is kept.
  struct TenantKeyEntry {
    std::string tenant_id;
    std::uint64_t expires_at_unix_seconds = 0;
    std::string secret_digest;
  };
  mutable std::mutex keys_mu_;
  std::map<std::string, TenantKeyEntry> tenant_keys_;  // by key id
  std::map<std::string, std::string> key_by_digest_;   // digest -> key id
  std::uint64_t key_counter_ = 0;
  // When each pending environment was first seen by the scheduling queue.
  std::map<std::string, std::uint64_t> queue_seen_;

  // The node relay when options_.relay is set; declared last so it stops
  // first (its handler reads the environments).
  std::unique_ptr<DevRelay> relay_;
};

// ---- services: thin forwarders to Impl ------------------------------------

class AuthServiceImpl final : public pb::AuthService::Service {
 public:
  explicit AuthServiceImpl(
      std::function<grpc::Status(const pb::VerifyApiKeyRequest&, pb::VerifyApiKeyResponse*)> f)
      : f_(std::move(f)) {}
  grpc::Status VerifyApiKey(grpc::ServerContext*, const pb::VerifyApiKeyRequest* req,
                            pb::VerifyApiKeyResponse* out) override {
    return f_(*req, out);
  }

 private:
  std::function<grpc::Status(const pb::VerifyApiKeyRequest&, pb::VerifyApiKeyResponse*)> f_;
};

class CoordinatorServiceImpl final : public pb::CoordinatorService::Service {
 public:
  explicit CoordinatorServiceImpl(DevPlane::Impl* plane) : plane_(plane) {}
  grpc::Status CreateEnvironment(grpc::ServerContext* ctx, const pb::CreateEnvironmentRequest* req,
                                 pb::EnvironmentResult* out) override;
  grpc::Status EnsureRunning(grpc::ServerContext* ctx, const pb::EnsureRunningRequest* req,
                             pb::GetEnvironmentResponse* out) override;
  grpc::Status GetEnvironment(grpc::ServerContext*, const pb::GetEnvironmentRequest* req,
                              pb::GetEnvironmentResponse* out) override;
  grpc::Status SetNodeScheduling(grpc::ServerContext*, const pb::SetNodeSchedulingRequest* req,
                                 pb::NodeSchedulingState* out) override;
  grpc::Status WatchNodes(grpc::ServerContext* ctx, const pb::WatchNodesRequest*,
                          grpc::ServerWriter<pb::NodeDirectory>* out) override;
  grpc::Status RetireDormant(grpc::ServerContext*, const pb::GetEnvironmentRequest* req,
                             pb::EnvironmentResult* out) override;
  grpc::Status GetSchedulingQueue(grpc::ServerContext*, const pb::GetSchedulingQueueRequest* req,
                                  pb::GetSchedulingQueueResponse* out) override;

 private:
  DevPlane::Impl* plane_;
};

class DirectoryServiceImpl final : public pb::EnvironmentDirectoryService::Service {
 public:
  explicit DirectoryServiceImpl(DevPlane::Impl* plane) : plane_(plane) {}
  grpc::Status WatchEnvironments(grpc::ServerContext* ctx, const pb::WatchEnvironmentsRequest*,
                                 grpc::ServerWriter<pb::EnvironmentDirectoryFrame>* out) override;

 private:
  DevPlane::Impl* plane_;
};

class NodeServiceImpl final : public pb::NodeService::Service {
 public:
  explicit NodeServiceImpl(DevPlane::Impl* plane) : plane_(plane) {}
  grpc::Status CreateLocalEnvironment(grpc::ServerContext* ctx,
                                      const pb::LocalEnvironmentCreateRequest* req,
                                      pb::EnvironmentResult* out) override;
  grpc::Status DeleteEnvironment(grpc::ServerContext*, const pb::DeleteEnvironmentRequest* req,
                                 pb::EnvironmentResult* out) override;
  grpc::Status PauseEnvironment(grpc::ServerContext*, const pb::PauseEnvironmentRequest* req,
                                pb::EnvironmentResult* out) override;
  grpc::Status CreateSnapshot(grpc::ServerContext*, const pb::CreateSnapshotRequest* req,
                              pb::CreateSnapshotResponse* out) override;
  grpc::Status ReloadEnvironment(grpc::ServerContext*, const pb::ReloadEnvironmentRequest* req,
                                 pb::EnvironmentResult* out) override;
  grpc::Status UpdateNetworkPolicy(grpc::ServerContext*, const pb::UpdateNetworkPolicyRequest* req,
                                   pb::EnvironmentResult* out) override;

 private:
  DevPlane::Impl* plane_;
};

// Reusable snapshots: listed and deleted for their own tenant (or an
// administrator); a read answers any caller, and the API decides what it
// shows.
class SnapshotServiceImpl final : public pb::SnapshotService::Service {
 public:
  explicit SnapshotServiceImpl(DevPlane::Impl* plane) : plane_(plane) {}
  grpc::Status GetSnapshot(grpc::ServerContext*, const pb::GetSnapshotRequest* req,
                           pb::ReusableSnapshot* out) override;
  grpc::Status ListSnapshots(grpc::ServerContext*, const pb::ListSnapshotsRequest* req,
                             pb::ListSnapshotsResponse* out) override;
  grpc::Status DeleteSnapshot(grpc::ServerContext*, const pb::DeleteSnapshotRequest* req,
                              pb::ReusableSnapshot* out) override;

 private:
  DevPlane::Impl* plane_;
};

class RouteServiceImpl final : public pb::RouteService::Service {
 public:
  explicit RouteServiceImpl(DevPlane::Impl* plane) : plane_(plane) {}
  grpc::Status WatchRoutes(grpc::ServerContext* ctx, const pb::WatchRoutesRequest*,
                           grpc::ServerWriter<pb::RouteFrame>* out) override;

 private:
  DevPlane::Impl* plane_;
};

class CredentialServiceImpl final : public pb::CredentialService::Service {
 public:
  explicit CredentialServiceImpl(DevPlane::Impl* plane) : plane_(plane) {}
  grpc::Status CreateTenantKey(grpc::ServerContext*, const pb::CreateTenantKeyRequest* req,
                               pb::CreateTenantKeyResponse* out) override;
  grpc::Status ListTenantKeys(grpc::ServerContext*, const pb::ListTenantKeysRequest* req,
                              pb::ListTenantKeysResponse* out) override;
  grpc::Status RevokeTenantKey(grpc::ServerContext*, const pb::RevokeTenantKeyRequest* req,
                               pb::RevokeTenantKeyResponse* out) override;

 private:
  DevPlane::Impl* plane_;
};

}  // namespace qor::testing
