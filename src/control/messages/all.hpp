#pragma once
// Messages of the control protocol package qor.control.v1.
//
// Every message is a plain value: default construction gives the default message,
// copies are deep, and == (defined once, in control_tables.cpp) compares field by field (an absent
// optional or nested message differs from a present empty one; maps compare as sets of pairs; lists
// in order; a oneof by member and value). Encode and decode with
// protocol/codec.hpp; the field tables live in control_tables.cpp.
//
// Enumerations are open: a decoded field keeps whatever number arrived, so a value
// may name no enumerator. Compare against the enumerators; convert with care.
//
// Secrets travel inside these messages (S3Source::access_key_secret, the API key
// of VerifyApiKeyRequest and CreateTenantKeyResponse): never log a message whole.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/box.hpp"
#include "proto/codec.hpp"

namespace qor::control {

using StringMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Enumerations (wire numbers as given)

// Counted from 1: 0 is unspecified.
enum class NetworkAction : std::int32_t { Unspecified = 0, Allow = 1, Deny = 2 };
enum class NetworkDirection : std::int32_t { Unspecified = 0, Ingress = 1, Egress = 2, Both = 3 };
enum class NetworkProtocol : std::int32_t { Unspecified = 0, Any = 1, Tcp = 2, Udp = 3, Icmp = 4 };
enum class TrafficMode : std::int32_t { Unspecified = 0, Stateless = 1, Stateful = 2 };
// Counted from 0: 0 is the mode None.
enum class DataPlaneSecurityMode : std::int32_t { None = 0, Tls = 1, TlsToken = 2 };
enum class IdleAction : std::int32_t { Delete = 0, Pause = 1 };
enum class CheckpointStorage : std::int32_t { Configured = 0, Local = 1, Shared = 2 };
enum class LabelOperator : std::int32_t {
  Unspecified = 0,
  In = 1,
  NotIn = 2,
  Exists = 3,
  DoesNotExist = 4,
  Gt = 5,
  Lt = 6,
};
enum class DeviceKind : std::int32_t { Unspecified = 0, Gpu = 1, Npu = 2 };
enum class WhenUnsatisfiable : std::int32_t { Unspecified = 0, First = 1, Second = 2 };
enum class PlacementTarget : std::int32_t { Unspecified = 0, First = 1, Second = 2 };
enum class EnvironmentState : std::int32_t {
  Unspecified = 0,
  Pending = 1,
  Starting = 2,
  Running = 3,
  Deleting = 4,
  Deleted = 5,
  Failed = 6,
  Pausing = 7,
  Paused = 8,
  Resuming = 9,
};
// The operations executor's own kinds; 0 (Delete) is a real member.
enum class OperationKind : std::int32_t {
  Delete = 0,
  Pause = 1,
  Resume = 2,
  Snapshot = 3,
  UpdateNetworkPolicy = 4,
  Reload = 5,
};
enum class RuntimeFailureReason : std::int32_t {
  Unspecified = 0,
  OomKilled = 1,
  Exited = 2,
  Missing = 3,
  ProbeFailed = 4,
  DeadlineExceeded = 5,
};
enum class Durability : std::int32_t { Unspecified = 0, Confirmed = 1 };
enum class SnapshotState : std::int32_t { Unspecified = 0, Ready = 1, Deleting = 2, Deleted = 3 };

// ---------------------------------------------------------------------------
// Resources

struct Resources {
  std::uint64_t cpu_millis = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_bytes = 0;
  bool operator==(const Resources&) const;
};
QOR_PROTO_MESSAGE(Resources);

struct ResourceLimits {
  std::uint64_t cpu_millis = 0;  // 0 = no limit
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_bytes = 0;
  bool operator==(const ResourceLimits&) const;
};
QOR_PROTO_MESSAGE(ResourceLimits);

// ---------------------------------------------------------------------------
// Probes

struct HttpGetProbe {
  std::uint32_t port = 0;
  std::string path;
  bool operator==(const HttpGetProbe&) const;
};
QOR_PROTO_MESSAGE(HttpGetProbe);

struct TcpSocketProbe {
  std::uint32_t port = 0;
  bool operator==(const TcpSocketProbe&) const;
};
QOR_PROTO_MESSAGE(TcpSocketProbe);

struct ExecProbe {
  std::vector<std::string> command;
  bool operator==(const ExecProbe&) const;
};
QOR_PROTO_MESSAGE(ExecProbe);

namespace probe_spec {
// Oneof `action`: no member, http_get (1), tcp_socket (2), exec (3).
using Action = std::variant<std::monostate, HttpGetProbe, TcpSocketProbe, ExecProbe>;
}  // namespace probe_spec

struct ProbeSpec {
  probe_spec::Action action;
  std::uint64_t initial_delay_seconds = 0;
  std::uint64_t period_seconds = 0;
  std::uint64_t timeout_seconds = 0;
  std::uint32_t failure_threshold = 0;
  bool operator==(const ProbeSpec&) const;
};
QOR_PROTO_MESSAGE(ProbeSpec);

// ---------------------------------------------------------------------------
// Network policy

struct PortRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const PortRange&) const;
};
QOR_PROTO_MESSAGE(PortRange);

struct NetworkPeer {
  std::string address;
  std::uint32_t port = 0;
  std::string cidr;
  std::string domain;
  std::optional<PortRange> port_range;
  bool operator==(const NetworkPeer&) const;
};
QOR_PROTO_MESSAGE(NetworkPeer);

struct NetworkRule {
  NetworkAction action{};
  NetworkDirection direction{};
  NetworkProtocol protocol{};
  std::optional<NetworkPeer> peer;
  std::uint32_t environment_port = 0;
  std::optional<PortRange> environment_port_range;
  std::uint32_t priority = 0;
  bool operator==(const NetworkRule&) const;
};
QOR_PROTO_MESSAGE(NetworkRule);

struct TrafficPolicy {
  NetworkAction ingress_default_action{};
  NetworkAction egress_default_action{};
  std::vector<NetworkRule> rules;
  TrafficMode mode{};
  bool operator==(const TrafficPolicy&) const;
};
QOR_PROTO_MESSAGE(TrafficPolicy);

struct DnsRule {
  NetworkAction action{};
  std::string pattern;
  bool operator==(const DnsRule&) const;
};
QOR_PROTO_MESSAGE(DnsRule);

struct DnsPolicy {
  NetworkAction default_action{};
  std::vector<DnsRule> rules;
  bool operator==(const DnsPolicy&) const;
};
QOR_PROTO_MESSAGE(DnsPolicy);

struct NetworkPolicy {
  std::optional<TrafficPolicy> traffic;
  std::optional<DnsPolicy> dns;
  bool operator==(const NetworkPolicy&) const;
};
QOR_PROTO_MESSAGE(NetworkPolicy);

// ---------------------------------------------------------------------------
// Execution options

// access_key_secret is a secret in plain text: never log an S3Source.
struct S3Source {
  std::string endpoint;
  std::string bucket;
  std::string object;
  std::string access_key_id;
  std::string access_key_secret;
  bool operator==(const S3Source&) const;
};
QOR_PROTO_MESSAGE(S3Source);

namespace storage_source {
// Oneof `source`: no member, image (1), s3 (2), local (3). image and local are both
// strings: address the members by index (StorageSource::kImage etc.).
using Source = std::variant<std::monostate, std::string, S3Source, std::string>;
}  // namespace storage_source

struct StorageSource {
  static constexpr std::size_t kImage = 1;
  static constexpr std::size_t kS3 = 2;
  static constexpr std::size_t kLocal = 3;
  storage_source::Source source;
  bool operator==(const StorageSource&) const;
};
QOR_PROTO_MESSAGE(StorageSource);

struct RootfsSpec {
  bool readonly = false;
  std::optional<StorageSource> source;
  bool operator==(const RootfsSpec&) const;
};
QOR_PROTO_MESSAGE(RootfsSpec);

struct MountSpec {
  std::string type;
  std::string target;
  std::vector<std::string> options;
  std::optional<StorageSource> source;
  bool create_if_missing = false;
  bool operator==(const MountSpec&) const;
};
QOR_PROTO_MESSAGE(MountSpec);

struct DataPlanePolicy {
  DataPlaneSecurityMode tunnel{};
  DataPlaneSecurityMode port_forward{};
  bool operator==(const DataPlanePolicy&) const;
};
QOR_PROTO_MESSAGE(DataPlanePolicy);

struct ExecutionOptions {
  std::optional<RootfsSpec> rootfs;
  std::vector<MountSpec> mounts;
  std::optional<NetworkPolicy> network;
  std::optional<DataPlanePolicy> data_plane;
  std::vector<std::uint32_t> ports;  // written packed
  bool failover = false;
  bool inherit_entrypoint = false;
  std::optional<ResourceLimits> limits;
  std::string extra_config;
  proto::Box<ProbeSpec> readiness_probe;
  proto::Box<ProbeSpec> healthcheck_probe;
  std::uint64_t init_timeout_seconds = 0;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> tunnel_http_port;
  bool operator==(const ExecutionOptions&) const;
};
QOR_PROTO_MESSAGE(ExecutionOptions);

// ---------------------------------------------------------------------------
// Scheduling policy

struct LabelRequirement {
  std::string key;
  LabelOperator op{};
  std::vector<std::string> values;
  bool operator==(const LabelRequirement&) const;
};
QOR_PROTO_MESSAGE(LabelRequirement);

struct LabelSelector {
  StringMap match_labels;
  std::vector<LabelRequirement> expressions;
  bool operator==(const LabelSelector&) const;
};
QOR_PROTO_MESSAGE(LabelSelector);

struct DeviceRequest {
  DeviceKind kind{};
  std::optional<std::string> model;
  std::uint32_t count = 0;
  bool operator==(const DeviceRequest&) const;
};
QOR_PROTO_MESSAGE(DeviceRequest);

struct WeightedSelector {
  std::optional<LabelSelector> selector;
  std::uint32_t weight = 0;
  bool operator==(const WeightedSelector&) const;
};
QOR_PROTO_MESSAGE(WeightedSelector);

struct PeerTerm {
  std::optional<LabelSelector> selector;
  std::string topology_key;
  std::vector<std::string> tenants;
  bool operator==(const PeerTerm&) const;
};
QOR_PROTO_MESSAGE(PeerTerm);

struct WeightedPeer {
  std::optional<PeerTerm> term;
  std::uint32_t weight = 0;
  bool operator==(const WeightedPeer&) const;
};
QOR_PROTO_MESSAGE(WeightedPeer);

struct TopologySpread {
  std::string topology_key;
  std::optional<LabelSelector> selector;
  std::uint32_t max_skew = 0;
  std::uint32_t min_domains = 0;
  WhenUnsatisfiable when_unsatisfiable{};
  bool operator==(const TopologySpread&) const;
};
QOR_PROTO_MESSAGE(TopologySpread);

struct PlacementGroup {
  PlacementTarget target{};
  std::vector<WeightedSelector> terms;
  bool required = false;
  bool anti = false;
  bool ordered = false;
  bool operator==(const PlacementGroup&) const;
};
QOR_PROTO_MESSAGE(PlacementGroup);

struct SchedulingPolicy {
  StringMap labels;
  std::vector<DeviceRequest> devices;
  std::vector<LabelSelector> required_node;
  std::vector<WeightedSelector> preferred_node;
  std::vector<PeerTerm> required_affinity;
  std::vector<PeerTerm> required_anti_affinity;
  std::vector<WeightedPeer> preferred_affinity;
  std::vector<WeightedPeer> preferred_anti_affinity;
  std::vector<TopologySpread> topology_spread;
  std::vector<PlacementGroup> placement_groups;
  bool operator==(const SchedulingPolicy&) const;
};
QOR_PROTO_MESSAGE(SchedulingPolicy);

// ---------------------------------------------------------------------------
// Lifecycle policy

struct RestartPolicy {
  std::uint32_t max_attempts = 0;
  std::uint64_t initial_backoff_seconds = 0;
  std::uint64_t max_backoff_seconds = 0;
  bool operator==(const RestartPolicy&) const;
};
QOR_PROTO_MESSAGE(RestartPolicy);

namespace retention_policy {
// Oneof `policy`: no member, ttl_seconds (1), forever (2).
using Policy = std::variant<std::monostate, std::uint64_t, bool>;
}  // namespace retention_policy

struct RetentionPolicy {
  static constexpr std::size_t kTtlSeconds = 1;
  static constexpr std::size_t kForever = 2;
  retention_policy::Policy policy;
  bool operator==(const RetentionPolicy&) const;
};
QOR_PROTO_MESSAGE(RetentionPolicy);

// Field number 1 is not assigned.
struct PausePolicy {
  std::uint64_t timeout_seconds = 0;
  CheckpointStorage storage{};
  std::optional<RetentionPolicy> retention;
  bool operator==(const PausePolicy&) const;
};
QOR_PROTO_MESSAGE(PausePolicy);

struct LifecyclePolicy {
  std::uint64_t idle_timeout_seconds = 0;
  std::optional<RestartPolicy> restart;
  IdleAction idle_action{};
  std::optional<PausePolicy> pause;
  bool operator==(const LifecyclePolicy&) const;
};
QOR_PROTO_MESSAGE(LifecyclePolicy);

// ---------------------------------------------------------------------------
// Environment specification

struct RuntimeRootfs {
  std::string runtime_class;
  std::string type;
  std::string path;
  bool readonly = false;
  std::string image;
  bool operator==(const RuntimeRootfs&) const;
};
QOR_PROTO_MESSAGE(RuntimeRootfs);

struct RuntimeBootstrap {
  std::string type;
  std::string root;
  std::string target;
  std::vector<std::string> entrypoint;
  std::string image;
  std::string image_process_config;
  bool operator==(const RuntimeBootstrap&) const;
};
QOR_PROTO_MESSAGE(RuntimeBootstrap);

struct RuntimeProfile {
  std::optional<RuntimeRootfs> rootfs;
  std::optional<RuntimeBootstrap> bootstrap;
  StringMap env;
  bool operator==(const RuntimeProfile&) const;
};
QOR_PROTO_MESSAGE(RuntimeProfile);

struct EnvironmentSpec {
  std::string id;
  std::string tenant_id;
  std::string image;
  std::string runtime_class;
  std::optional<Resources> resources;
  std::int32_t priority = 0;
  std::optional<SchedulingPolicy> scheduling;
  StringMap env;
  std::optional<LifecyclePolicy> lifecycle;
  std::optional<std::string> snapshot_id;
  std::optional<RuntimeProfile> runtime_profile;
  std::optional<ExecutionOptions> execution;
  bool operator==(const EnvironmentSpec&) const;
};
QOR_PROTO_MESSAGE(EnvironmentSpec);

// ---------------------------------------------------------------------------
// Environment state and results

struct DeviceAllocation {
  std::uint32_t id = 0;
  DeviceKind kind{};
  std::string model;
  bool operator==(const DeviceAllocation&) const;
};
QOR_PROTO_MESSAGE(DeviceAllocation);

struct Assignment {
  std::string environment_id;
  std::string node_id;
  std::uint32_t shard_id = 0;
  std::uint64_t generation = 0;
  std::vector<DeviceAllocation> devices;
  bool operator==(const Assignment&) const;
};
QOR_PROTO_MESSAGE(Assignment);

struct Device {
  std::uint32_t id = 0;
  DeviceKind kind{};
  std::string model;
  bool healthy = false;
  bool operator==(const Device&) const;
};
QOR_PROTO_MESSAGE(Device);

struct Runtime {
  std::string id;
  std::string ip;
  bool operator==(const Runtime&) const;
};
QOR_PROTO_MESSAGE(Runtime);

struct RuntimeIdentity {
  std::string environment_id;
  std::string runtime_id;
  std::uint64_t ownership_generation = 0;
  bool operator==(const RuntimeIdentity&) const;
};
QOR_PROTO_MESSAGE(RuntimeIdentity);

struct CheckpointArtifact {
  std::string storage;
  std::string location;
  std::int64_t size_bytes = 0;
  bool operator==(const CheckpointArtifact&) const;
};
QOR_PROTO_MESSAGE(CheckpointArtifact);

struct RestorePoint {
  std::string id;
  std::optional<CheckpointArtifact> artifact;
  std::optional<std::uint64_t> expires_at_unix_seconds;
  std::string source_runtime_id;
  std::optional<RuntimeIdentity> origin;
  bool operator==(const RestorePoint&) const;
};
QOR_PROTO_MESSAGE(RestorePoint);

struct CompletedOperation {
  std::string id;
  OperationKind kind{};
  std::uint64_t expected_revision = 0;
  bool operator==(const CompletedOperation&) const;
};
QOR_PROTO_MESSAGE(CompletedOperation);

struct ProbeFailure {
  std::string kind;
  std::string message;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint32_t> http_status;
  bool operator==(const ProbeFailure&) const;
};
QOR_PROTO_MESSAGE(ProbeFailure);

struct RuntimeFailure {
  RuntimeFailureReason reason{};
  std::optional<std::int32_t> exit_code;
  std::string message;
  std::optional<ProbeFailure> probe_failure;
  bool operator==(const RuntimeFailure&) const;
};
QOR_PROTO_MESSAGE(RuntimeFailure);

// Field number 7 is not assigned.
struct EnvironmentRecord {
  std::optional<EnvironmentSpec> spec;
  std::optional<Assignment> assignment;
  EnvironmentState state{};
  std::uint64_t revision = 0;
  std::optional<Runtime> runtime;
  bool resources_held = false;
  std::optional<RestorePoint> checkpoint;
  std::optional<CompletedOperation> last_operation;
  std::uint32_t restart_attempts = 0;
  bool restart_pending = false;
  proto::Box<RuntimeFailure> failure;
  bool operator==(const EnvironmentRecord&) const;
};
QOR_PROTO_MESSAGE(EnvironmentRecord);

struct EnvironmentResult {
  std::optional<EnvironmentRecord> record;
  Durability durability{};
  bool operator==(const EnvironmentResult&) const;
};
QOR_PROTO_MESSAGE(EnvironmentResult);

struct GetEnvironmentResponse {
  std::optional<EnvironmentRecord> record;
  std::string node_address;
  std::string relay_address;
  bool operator==(const GetEnvironmentResponse&) const;
};
QOR_PROTO_MESSAGE(GetEnvironmentResponse);

struct PublishedEnvironment {
  std::optional<EnvironmentRecord> record;
  std::string node_address;
  std::string relay_address;
  bool operator==(const PublishedEnvironment&) const;
};
QOR_PROTO_MESSAGE(PublishedEnvironment);

struct TemplateReference {
  std::string node_id;
  std::string template_id;
  bool operator==(const TemplateReference&) const;
};
QOR_PROTO_MESSAGE(TemplateReference);

namespace snapshot_reference {
// Oneof `owner`: no member, environment_id (1), template (2).
using Owner = std::variant<std::monostate, std::string, TemplateReference>;
}  // namespace snapshot_reference

struct SnapshotReference {
  static constexpr std::size_t kEnvironmentId = 1;
  static constexpr std::size_t kTemplate = 2;
  snapshot_reference::Owner owner;
  bool operator==(const SnapshotReference&) const;
};
QOR_PROTO_MESSAGE(SnapshotReference);

struct ReusableSnapshot {
  std::string id;
  std::vector<std::string> names;
  std::optional<EnvironmentSpec> template_;  // field `template`
  std::string source_node_id;
  std::string source_runtime_id;
  std::optional<CheckpointArtifact> artifact;
  std::uint64_t revision = 0;
  SnapshotState state{};
  std::vector<SnapshotReference> references;
  bool operator==(const ReusableSnapshot&) const;
};
QOR_PROTO_MESSAGE(ReusableSnapshot);

struct NodeEndpoint {
  std::string node_id;
  std::string address;
  std::string session_id;
  std::optional<Resources> capacity;
  std::optional<Resources> allocatable;
  StringMap labels;
  bool accepting_allocations = false;
  std::vector<Device> capacity_devices;
  std::vector<Device> allocatable_devices;
  std::string relay_address;
  bool operator==(const NodeEndpoint&) const;
};
QOR_PROTO_MESSAGE(NodeEndpoint);

// ---------------------------------------------------------------------------
// Replies and stream frames

struct CallerContext {
  std::string tenant_id;
  bool administrator = false;
  bool operator==(const CallerContext&) const;
};
QOR_PROTO_MESSAGE(CallerContext);

struct VerifyApiKeyResponse {
  std::optional<CallerContext> caller;
  std::uint64_t expires_at_unix_seconds = 0;
  bool operator==(const VerifyApiKeyResponse&) const;
};
QOR_PROTO_MESSAGE(VerifyApiKeyResponse);

struct NodeSchedulingState {
  std::string node_id;
  bool accepting_allocations = false;
  bool operator==(const NodeSchedulingState&) const;
};
QOR_PROTO_MESSAGE(NodeSchedulingState);

struct TenantKey {
  std::string id;
  std::string tenant_id;
  std::uint64_t expires_at_unix_seconds = 0;
  bool operator==(const TenantKey&) const;
};
QOR_PROTO_MESSAGE(TenantKey);

struct ListTenantKeysResponse {
  std::vector<TenantKey> keys;
  std::string next_page_token;
  bool operator==(const ListTenantKeysResponse&) const;
};
QOR_PROTO_MESSAGE(ListTenantKeysResponse);

// api_key is the new key's secret text: never log this message.
struct CreateTenantKeyResponse {
  std::optional<TenantKey> key;
  std::string api_key;
  bool operator==(const CreateTenantKeyResponse&) const;
};
QOR_PROTO_MESSAGE(CreateTenantKeyResponse);

struct RevokeTenantKeyResponse {
  bool operator==(const RevokeTenantKeyResponse&) const;
};
QOR_PROTO_MESSAGE(RevokeTenantKeyResponse);

struct CreateSnapshotResponse {
  std::optional<ReusableSnapshot> snapshot;
  std::optional<EnvironmentResult> environment;
  bool operator==(const CreateSnapshotResponse&) const;
};
QOR_PROTO_MESSAGE(CreateSnapshotResponse);

struct ListSnapshotsResponse {
  std::vector<ReusableSnapshot> snapshots;
  std::string next_page_token;
  bool operator==(const ListSnapshotsResponse&) const;
};
QOR_PROTO_MESSAGE(ListSnapshotsResponse);

struct PendingEnvironment {
  std::optional<EnvironmentSpec> spec;
  std::uint64_t enqueue_time_millis = 0;
  bool operator==(const PendingEnvironment&) const;
};
QOR_PROTO_MESSAGE(PendingEnvironment);

struct GetSchedulingQueueResponse {
  std::vector<PendingEnvironment> environments;
  bool operator==(const GetSchedulingQueueResponse&) const;
};
QOR_PROTO_MESSAGE(GetSchedulingQueueResponse);

struct PublishedRoute {
  std::string environment_id;
  std::string tenant_id;
  std::string runtime_id;
  std::string runtime_ip;
  std::string relay_address;
  std::uint64_t generation = 0;
  std::uint64_t environment_revision = 0;
  DataPlaneSecurityMode tunnel_security_mode{};
  DataPlaneSecurityMode port_forward_security_mode{};
  std::vector<std::uint32_t> forwarded_ports;  // read packed or unpacked, written packed
  bool operator==(const PublishedRoute&) const;
};
QOR_PROTO_MESSAGE(PublishedRoute);

struct RouteFrame {
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::uint64_t base_revision = 0;
  bool reset = false;
  std::vector<PublishedRoute> upserts;
  std::vector<std::string> deleted;
  bool operator==(const RouteFrame&) const;
};
QOR_PROTO_MESSAGE(RouteFrame);

struct NodeDirectory {
  std::uint64_t epoch = 0;
  std::vector<NodeEndpoint> nodes;
  std::uint64_t valid_for_millis = 0;
  bool operator==(const NodeDirectory&) const;
};
QOR_PROTO_MESSAGE(NodeDirectory);

struct EnvironmentDirectoryFrame {
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::uint64_t base_revision = 0;
  bool reset = false;
  std::vector<PublishedEnvironment> upserts;
  std::vector<std::string> deleted;
  bool operator==(const EnvironmentDirectoryFrame&) const;
};
QOR_PROTO_MESSAGE(EnvironmentDirectoryFrame);

// ---------------------------------------------------------------------------
// Requests

struct CreateEnvironmentRequest {
  std::optional<EnvironmentSpec> spec;
  std::optional<CallerContext> caller;
  std::uint64_t schedule_timeout_seconds = 0;
  std::uint64_t create_timeout_seconds = 0;
  std::uint64_t deadline_unix_millis = 0;
  std::optional<Assignment> assignment;
  bool operator==(const CreateEnvironmentRequest&) const;
};
QOR_PROTO_MESSAGE(CreateEnvironmentRequest);

struct LocalEnvironmentCreateRequest {
  std::optional<CreateEnvironmentRequest> request;
  std::string node_session_id;
  bool operator==(const LocalEnvironmentCreateRequest&) const;
};
QOR_PROTO_MESSAGE(LocalEnvironmentCreateRequest);

// Field number 3 is not assigned.
struct EnsureRunningRequest {
  std::string environment_id;
  std::optional<CallerContext> caller;
  std::uint64_t wait_seconds = 0;
  std::string observed_runtime_id;
  bool operator==(const EnsureRunningRequest&) const;
};
QOR_PROTO_MESSAGE(EnsureRunningRequest);

// Request of GetEnvironment and RetireDormant.
struct GetEnvironmentRequest {
  std::string environment_id;
  std::optional<CallerContext> caller;
  bool operator==(const GetEnvironmentRequest&) const;
};
QOR_PROTO_MESSAGE(GetEnvironmentRequest);

struct ReloadEnvironmentRequest {
  std::optional<Assignment> assignment;
  std::optional<CallerContext> caller;
  std::string operation_id;
  std::uint64_t expected_revision = 0;
  bool operator==(const ReloadEnvironmentRequest&) const;
};
QOR_PROTO_MESSAGE(ReloadEnvironmentRequest);

struct UpdateNetworkPolicyRequest {
  std::optional<Assignment> assignment;
  std::optional<CallerContext> caller;
  std::string operation_id;
  std::uint64_t expected_revision = 0;
  std::optional<NetworkPolicy> network_policy;
  bool operator==(const UpdateNetworkPolicyRequest&) const;
};
QOR_PROTO_MESSAGE(UpdateNetworkPolicyRequest);

// Field number 5 is not assigned.
struct PauseEnvironmentRequest {
  std::optional<Assignment> assignment;
  std::optional<CallerContext> caller;
  std::string operation_id;
  std::uint64_t expected_revision = 0;
  std::uint64_t timeout_seconds = 0;
  std::optional<RetentionPolicy> retention;
  bool operator==(const PauseEnvironmentRequest&) const;
};
QOR_PROTO_MESSAGE(PauseEnvironmentRequest);

struct CreateSnapshotRequest {
  std::optional<Assignment> assignment;
  std::optional<CallerContext> caller;
  std::string operation_id;
  std::uint64_t expected_revision = 0;
  std::vector<std::string> names;
  std::uint64_t timeout_seconds = 0;
  bool operator==(const CreateSnapshotRequest&) const;
};
QOR_PROTO_MESSAGE(CreateSnapshotRequest);

struct DeleteEnvironmentRequest {
  std::optional<Assignment> assignment;
  std::optional<CallerContext> caller;
  std::optional<std::uint64_t> expected_revision;  // written whenever set, also 0
  std::string operation_id;
  bool operator==(const DeleteEnvironmentRequest&) const;
};
QOR_PROTO_MESSAGE(DeleteEnvironmentRequest);

struct GetSnapshotRequest {
  std::string snapshot_id;
  std::optional<CallerContext> caller;
  std::string name;
  bool operator==(const GetSnapshotRequest&) const;
};
QOR_PROTO_MESSAGE(GetSnapshotRequest);

struct DeleteSnapshotRequest {
  std::string snapshot_id;
  std::optional<CallerContext> caller;
  bool operator==(const DeleteSnapshotRequest&) const;
};
QOR_PROTO_MESSAGE(DeleteSnapshotRequest);

struct ListSnapshotsRequest {
  std::optional<CallerContext> caller;
  std::string name;
  std::string page_token;
  std::uint32_t page_size = 0;
  bool operator==(const ListSnapshotsRequest&) const;
};
QOR_PROTO_MESSAGE(ListSnapshotsRequest);

struct ListTenantKeysRequest {
  std::optional<CallerContext> caller;
  std::string tenant_id;
  std::string page_token;
  std::uint32_t page_size = 0;
  bool operator==(const ListTenantKeysRequest&) const;
};
QOR_PROTO_MESSAGE(ListTenantKeysRequest);

struct CreateTenantKeyRequest {
  std::optional<CallerContext> caller;
  std::string tenant_id;
  std::uint64_t expires_at_unix_seconds = 0;
  bool operator==(const CreateTenantKeyRequest&) const;
};
QOR_PROTO_MESSAGE(CreateTenantKeyRequest);

struct RevokeTenantKeyRequest {
  std::optional<CallerContext> caller;
  std::string key_id;
  bool operator==(const RevokeTenantKeyRequest&) const;
};
QOR_PROTO_MESSAGE(RevokeTenantKeyRequest);

struct SetNodeSchedulingRequest {
  std::string node_id;
  bool accepting_allocations = false;
  bool operator==(const SetNodeSchedulingRequest&) const;
};
QOR_PROTO_MESSAGE(SetNodeSchedulingRequest);

// api_key is a credential: never log this message.
struct VerifyApiKeyRequest {
  std::string api_key;
  bool operator==(const VerifyApiKeyRequest&) const;
};
QOR_PROTO_MESSAGE(VerifyApiKeyRequest);

struct GetSchedulingQueueRequest {
  bool operator==(const GetSchedulingQueueRequest&) const;
};
QOR_PROTO_MESSAGE(GetSchedulingQueueRequest);

struct WatchRoutesRequest {
  bool operator==(const WatchRoutesRequest&) const;
};
QOR_PROTO_MESSAGE(WatchRoutesRequest);

struct WatchNodesRequest {
  bool operator==(const WatchNodesRequest&) const;
};
QOR_PROTO_MESSAGE(WatchNodesRequest);

struct WatchEnvironmentsRequest {
  bool operator==(const WatchEnvironmentsRequest&) const;
};
QOR_PROTO_MESSAGE(WatchEnvironmentsRequest);

}  // namespace qor::control
