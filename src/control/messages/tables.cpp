// Field tables of the qor.control.v1 messages. Field names are the names decode
// errors report; numbers and types are the wire contract with the control plane,
// written down in ../control.proto. A protocol test compares every table with
// that schema: change both together.

#include "control/messages/all.hpp"
#include "control/messages/registry.hpp"
#include "proto/wire.hpp"

namespace qor::control {
namespace {
namespace w = qor::proto::wire;
using w::field;
using w::oneof_field;
}  // namespace

// Tables are built on first use (member offsets are measured at run time), so no
// static-initialisation order applies between them.
#define QOR_TABLE(Type, ...)                            \
  QOR_PROTO_MESSAGE(Type) {                             \
    static const w::FieldDesc fields[] = {__VA_ARGS__}; \
    static const w::MessageDesc desc{#Type, fields};    \
    return desc;                                        \
  }

// For messages without fields. QOR_TABLE cannot serve here: with no arguments its fields[] would
// have zero elements, which standard C++ does not allow, so the descriptor gets an empty span
// instead. #Type turns the argument into the message name, so QOR_EMPTY_TABLE(WatchNodesRequest)
// yields a descriptor named "WatchNodesRequest", without the namespace. As in QOR_TABLE, the
// braces supply the body of the function that QOR_PROTO_MESSAGE(Type) declares in the header.
#define QOR_EMPTY_TABLE(Type)                                                 \
  QOR_PROTO_MESSAGE(Type) {                                                   \
    static const w::MessageDesc desc{#Type, std::span<const w::FieldDesc>{}}; \
    return desc;                                                              \
  }

// Resources
QOR_TABLE(Resources, field<&Resources::cpu_millis>(1, "cpu_millis"),
          field<&Resources::memory_bytes>(2, "memory_bytes"),
          field<&Resources::disk_bytes>(3, "disk_bytes"))
QOR_TABLE(ResourceLimits, field<&ResourceLimits::cpu_millis>(1, "cpu_millis"),
          field<&ResourceLimits::memory_bytes>(2, "memory_bytes"),
          field<&ResourceLimits::disk_bytes>(3, "disk_bytes"))

// Probes
QOR_TABLE(HttpGetProbe, field<&HttpGetProbe::port>(1, "port"),
          field<&HttpGetProbe::path>(2, "path"))
QOR_TABLE(TcpSocketProbe, field<&TcpSocketProbe::port>(1, "port"))
QOR_TABLE(ExecProbe, field<&ExecProbe::command>(1, "command"))
QOR_TABLE(ProbeSpec, (oneof_field<&ProbeSpec::action, 1>(1, "action", "http_get")),
          (oneof_field<&ProbeSpec::action, 2>(2, "action", "tcp_socket")),
          (oneof_field<&ProbeSpec::action, 3>(3, "action", "exec")),
          field<&ProbeSpec::initial_delay_seconds>(4, "initial_delay_seconds"),
          field<&ProbeSpec::period_seconds>(5, "period_seconds"),
          field<&ProbeSpec::timeout_seconds>(6, "timeout_seconds"),
          field<&ProbeSpec::failure_threshold>(7, "failure_threshold"))

// Network policy
QOR_TABLE(PortRange, field<&PortRange::first>(1, "first"), field<&PortRange::last>(2, "last"))
QOR_TABLE(NetworkPeer, field<&NetworkPeer::address>(1, "address"),
          field<&NetworkPeer::port>(2, "port"), field<&NetworkPeer::cidr>(3, "cidr"),
          field<&NetworkPeer::domain>(4, "domain"),
          field<&NetworkPeer::port_range>(5, "port_range"))
QOR_TABLE(NetworkRule, field<&NetworkRule::action>(1, "action"),
          field<&NetworkRule::direction>(2, "direction"),
          field<&NetworkRule::protocol>(3, "protocol"), field<&NetworkRule::peer>(4, "peer"),
          field<&NetworkRule::environment_port>(5, "environment_port"),
          field<&NetworkRule::environment_port_range>(6, "environment_port_range"),
          field<&NetworkRule::priority>(7, "priority"))
QOR_TABLE(TrafficPolicy, field<&TrafficPolicy::ingress_default_action>(1, "ingress_default_action"),
          field<&TrafficPolicy::egress_default_action>(2, "egress_default_action"),
          field<&TrafficPolicy::rules>(3, "rules"), field<&TrafficPolicy::mode>(4, "mode"))
QOR_TABLE(DnsRule, field<&DnsRule::action>(1, "action"), field<&DnsRule::pattern>(2, "pattern"))
QOR_TABLE(DnsPolicy, field<&DnsPolicy::default_action>(1, "default_action"),
          field<&DnsPolicy::rules>(2, "rules"))
QOR_TABLE(NetworkPolicy, field<&NetworkPolicy::traffic>(1, "traffic"),
          field<&NetworkPolicy::dns>(2, "dns"))

// Execution options
QOR_TABLE(S3Source, field<&S3Source::endpoint>(1, "endpoint"),
          field<&S3Source::bucket>(2, "bucket"), field<&S3Source::object>(3, "object"),
          field<&S3Source::access_key_id>(4, "access_key_id"),
          field<&S3Source::access_key_secret>(5, "access_key_secret"))
QOR_TABLE(StorageSource, (oneof_field<&StorageSource::source, 1>(1, "source", "image")),
          (oneof_field<&StorageSource::source, 2>(2, "source", "s3")),
          (oneof_field<&StorageSource::source, 3>(3, "source", "local")))
QOR_TABLE(RootfsSpec, field<&RootfsSpec::readonly>(1, "readonly"),
          field<&RootfsSpec::source>(2, "source"))
QOR_TABLE(MountSpec, field<&MountSpec::type>(1, "type"), field<&MountSpec::target>(2, "target"),
          field<&MountSpec::options>(3, "options"), field<&MountSpec::source>(4, "source"),
          field<&MountSpec::create_if_missing>(5, "create_if_missing"))
QOR_TABLE(DataPlanePolicy, field<&DataPlanePolicy::tunnel>(1, "tunnel"),
          field<&DataPlanePolicy::port_forward>(2, "port_forward"))
QOR_TABLE(ExecutionOptions, field<&ExecutionOptions::rootfs>(1, "rootfs"),
          field<&ExecutionOptions::mounts>(2, "mounts"),
          field<&ExecutionOptions::network>(3, "network"),
          field<&ExecutionOptions::data_plane>(4, "data_plane"),
          field<&ExecutionOptions::ports>(5, "ports"),
          field<&ExecutionOptions::failover>(6, "failover"),
          field<&ExecutionOptions::inherit_entrypoint>(7, "inherit_entrypoint"),
          field<&ExecutionOptions::limits>(8, "limits"),
          field<&ExecutionOptions::extra_config>(9, "extra_config"),
          field<&ExecutionOptions::readiness_probe>(10, "readiness_probe"),
          field<&ExecutionOptions::healthcheck_probe>(11, "healthcheck_probe"),
          field<&ExecutionOptions::init_timeout_seconds>(12, "init_timeout_seconds"),
          field<&ExecutionOptions::cwd>(13, "cwd"),
          field<&ExecutionOptions::tunnel_http_port>(14, "tunnel_http_port"))

// Scheduling policy
QOR_TABLE(LabelRequirement, field<&LabelRequirement::key>(1, "key"),
          field<&LabelRequirement::op>(2, "op"), field<&LabelRequirement::values>(3, "values"))
QOR_TABLE(LabelSelector, field<&LabelSelector::match_labels>(1, "match_labels"),
          field<&LabelSelector::expressions>(2, "expressions"))
QOR_TABLE(DeviceRequest, field<&DeviceRequest::kind>(1, "kind"),
          field<&DeviceRequest::model>(2, "model"), field<&DeviceRequest::count>(3, "count"))
QOR_TABLE(WeightedSelector, field<&WeightedSelector::selector>(1, "selector"),
          field<&WeightedSelector::weight>(2, "weight"))
QOR_TABLE(PeerTerm, field<&PeerTerm::selector>(1, "selector"),
          field<&PeerTerm::topology_key>(2, "topology_key"),
          field<&PeerTerm::tenants>(3, "tenants"))
QOR_TABLE(WeightedPeer, field<&WeightedPeer::term>(1, "term"),
          field<&WeightedPeer::weight>(2, "weight"))
QOR_TABLE(TopologySpread, field<&TopologySpread::topology_key>(1, "topology_key"),
          field<&TopologySpread::selector>(2, "selector"),
          field<&TopologySpread::max_skew>(3, "max_skew"),
          field<&TopologySpread::min_domains>(4, "min_domains"),
          field<&TopologySpread::when_unsatisfiable>(5, "when_unsatisfiable"))
QOR_TABLE(PlacementGroup, field<&PlacementGroup::target>(1, "target"),
          field<&PlacementGroup::terms>(2, "terms"),
          field<&PlacementGroup::required>(3, "required"), field<&PlacementGroup::anti>(4, "anti"),
          field<&PlacementGroup::ordered>(5, "ordered"))
QOR_TABLE(SchedulingPolicy, field<&SchedulingPolicy::labels>(1, "labels"),
          field<&SchedulingPolicy::devices>(2, "devices"),
          field<&SchedulingPolicy::required_node>(3, "required_node"),
          field<&SchedulingPolicy::preferred_node>(4, "preferred_node"),
          field<&SchedulingPolicy::required_affinity>(5, "required_affinity"),
          field<&SchedulingPolicy::required_anti_affinity>(6, "required_anti_affinity"),
          field<&SchedulingPolicy::preferred_affinity>(7, "preferred_affinity"),
          field<&SchedulingPolicy::preferred_anti_affinity>(8, "preferred_anti_affinity"),
          field<&SchedulingPolicy::topology_spread>(9, "topology_spread"),
          field<&SchedulingPolicy::placement_groups>(10, "placement_groups"))

// Lifecycle policy
QOR_TABLE(RestartPolicy, field<&RestartPolicy::max_attempts>(1, "max_attempts"),
          field<&RestartPolicy::initial_backoff_seconds>(2, "initial_backoff_seconds"),
          field<&RestartPolicy::max_backoff_seconds>(3, "max_backoff_seconds"))
QOR_TABLE(RetentionPolicy, (oneof_field<&RetentionPolicy::policy, 1>(1, "policy", "ttl_seconds")),
          (oneof_field<&RetentionPolicy::policy, 2>(2, "policy", "forever")))
QOR_TABLE(PausePolicy, field<&PausePolicy::timeout_seconds>(2, "timeout_seconds"),
          field<&PausePolicy::storage>(3, "storage"),
          field<&PausePolicy::retention>(4, "retention"))
QOR_TABLE(LifecyclePolicy, field<&LifecyclePolicy::idle_timeout_seconds>(1, "idle_timeout_seconds"),
          field<&LifecyclePolicy::restart>(2, "restart"),
          field<&LifecyclePolicy::idle_action>(3, "idle_action"),
          field<&LifecyclePolicy::pause>(4, "pause"))

// Environment specification
QOR_TABLE(RuntimeRootfs, field<&RuntimeRootfs::runtime_class>(1, "runtime_class"),
          field<&RuntimeRootfs::type>(2, "type"), field<&RuntimeRootfs::path>(3, "path"),
          field<&RuntimeRootfs::readonly>(4, "readonly"), field<&RuntimeRootfs::image>(5, "image"))
QOR_TABLE(RuntimeBootstrap, field<&RuntimeBootstrap::type>(1, "type"),
          field<&RuntimeBootstrap::root>(2, "root"), field<&RuntimeBootstrap::target>(3, "target"),
          field<&RuntimeBootstrap::entrypoint>(4, "entrypoint"),
          field<&RuntimeBootstrap::image>(5, "image"),
          field<&RuntimeBootstrap::image_process_config>(6, "image_process_config"))
QOR_TABLE(RuntimeProfile, field<&RuntimeProfile::rootfs>(1, "rootfs"),
          field<&RuntimeProfile::bootstrap>(2, "bootstrap"), field<&RuntimeProfile::env>(3, "env"))
QOR_TABLE(EnvironmentSpec, field<&EnvironmentSpec::id>(1, "id"),
          field<&EnvironmentSpec::tenant_id>(2, "tenant_id"),
          field<&EnvironmentSpec::image>(3, "image"),
          field<&EnvironmentSpec::runtime_class>(4, "runtime_class"),
          field<&EnvironmentSpec::resources>(5, "resources"),
          field<&EnvironmentSpec::priority>(6, "priority"),
          field<&EnvironmentSpec::scheduling>(7, "scheduling"),
          field<&EnvironmentSpec::env>(8, "env"),
          field<&EnvironmentSpec::lifecycle>(9, "lifecycle"),
          field<&EnvironmentSpec::snapshot_id>(10, "snapshot_id"),
          field<&EnvironmentSpec::runtime_profile>(11, "runtime_profile"),
          field<&EnvironmentSpec::execution>(12, "execution"))

// Environment state and results
QOR_TABLE(DeviceAllocation, field<&DeviceAllocation::id>(1, "id"),
          field<&DeviceAllocation::kind>(2, "kind"), field<&DeviceAllocation::model>(3, "model"))
QOR_TABLE(Assignment, field<&Assignment::environment_id>(1, "environment_id"),
          field<&Assignment::node_id>(2, "node_id"), field<&Assignment::shard_id>(3, "shard_id"),
          field<&Assignment::generation>(4, "generation"),
          field<&Assignment::devices>(5, "devices"))
QOR_TABLE(Device, field<&Device::id>(1, "id"), field<&Device::kind>(2, "kind"),
          field<&Device::model>(3, "model"), field<&Device::healthy>(4, "healthy"))
QOR_TABLE(Runtime, field<&Runtime::id>(1, "id"), field<&Runtime::ip>(2, "ip"))
QOR_TABLE(RuntimeIdentity, field<&RuntimeIdentity::environment_id>(1, "environment_id"),
          field<&RuntimeIdentity::runtime_id>(2, "runtime_id"),
          field<&RuntimeIdentity::ownership_generation>(3, "ownership_generation"))
QOR_TABLE(CheckpointArtifact, field<&CheckpointArtifact::storage>(1, "storage"),
          field<&CheckpointArtifact::location>(2, "location"),
          field<&CheckpointArtifact::size_bytes>(3, "size_bytes"))
QOR_TABLE(RestorePoint, field<&RestorePoint::id>(1, "id"),
          field<&RestorePoint::artifact>(2, "artifact"),
          field<&RestorePoint::expires_at_unix_seconds>(3, "expires_at_unix_seconds"),
          field<&RestorePoint::source_runtime_id>(4, "source_runtime_id"),
          field<&RestorePoint::origin>(5, "origin"))
QOR_TABLE(CompletedOperation, field<&CompletedOperation::id>(1, "id"),
          field<&CompletedOperation::kind>(2, "kind"),
          field<&CompletedOperation::expected_revision>(3, "expected_revision"))
QOR_TABLE(ProbeFailure, field<&ProbeFailure::kind>(1, "kind"),
          field<&ProbeFailure::message>(2, "message"),
          field<&ProbeFailure::consecutive_failures>(3, "consecutive_failures"),
          field<&ProbeFailure::exit_code>(4, "exit_code"),
          field<&ProbeFailure::http_status>(5, "http_status"))
QOR_TABLE(RuntimeFailure, field<&RuntimeFailure::reason>(1, "reason"),
          field<&RuntimeFailure::exit_code>(2, "exit_code"),
          field<&RuntimeFailure::message>(3, "message"),
          field<&RuntimeFailure::probe_failure>(4, "probe_failure"))
QOR_TABLE(EnvironmentRecord, field<&EnvironmentRecord::spec>(1, "spec"),
          field<&EnvironmentRecord::assignment>(2, "assignment"),
          field<&EnvironmentRecord::state>(3, "state"),
          field<&EnvironmentRecord::revision>(4, "revision"),
          field<&EnvironmentRecord::runtime>(5, "runtime"),
          field<&EnvironmentRecord::resources_held>(6, "resources_held"),
          field<&EnvironmentRecord::checkpoint>(8, "checkpoint"),
          field<&EnvironmentRecord::last_operation>(9, "last_operation"),
          field<&EnvironmentRecord::restart_attempts>(10, "restart_attempts"),
          field<&EnvironmentRecord::restart_pending>(11, "restart_pending"),
          field<&EnvironmentRecord::failure>(12, "failure"))
QOR_TABLE(EnvironmentResult, field<&EnvironmentResult::record>(1, "record"),
          field<&EnvironmentResult::durability>(2, "durability"))
QOR_TABLE(GetEnvironmentResponse, field<&GetEnvironmentResponse::record>(1, "record"),
          field<&GetEnvironmentResponse::node_address>(2, "node_address"),
          field<&GetEnvironmentResponse::relay_address>(3, "relay_address"))
QOR_TABLE(PublishedEnvironment, field<&PublishedEnvironment::record>(1, "record"),
          field<&PublishedEnvironment::node_address>(2, "node_address"),
          field<&PublishedEnvironment::relay_address>(3, "relay_address"))
QOR_TABLE(TemplateReference, field<&TemplateReference::node_id>(1, "node_id"),
          field<&TemplateReference::template_id>(2, "template_id"))
QOR_TABLE(SnapshotReference,
          (oneof_field<&SnapshotReference::owner, 1>(1, "owner", "environment_id")),
          (oneof_field<&SnapshotReference::owner, 2>(2, "owner", "template")))
QOR_TABLE(ReusableSnapshot, field<&ReusableSnapshot::id>(1, "id"),
          field<&ReusableSnapshot::names>(2, "names"),
          field<&ReusableSnapshot::template_>(3, "template"),
          field<&ReusableSnapshot::source_node_id>(4, "source_node_id"),
          field<&ReusableSnapshot::source_runtime_id>(5, "source_runtime_id"),
          field<&ReusableSnapshot::artifact>(6, "artifact"),
          field<&ReusableSnapshot::revision>(7, "revision"),
          field<&ReusableSnapshot::state>(8, "state"),
          field<&ReusableSnapshot::references>(9, "references"))
QOR_TABLE(NodeEndpoint, field<&NodeEndpoint::node_id>(1, "node_id"),
          field<&NodeEndpoint::address>(2, "address"),
          field<&NodeEndpoint::session_id>(3, "session_id"),
          field<&NodeEndpoint::capacity>(4, "capacity"),
          field<&NodeEndpoint::allocatable>(5, "allocatable"),
          field<&NodeEndpoint::labels>(6, "labels"),
          field<&NodeEndpoint::accepting_allocations>(7, "accepting_allocations"),
          field<&NodeEndpoint::capacity_devices>(8, "capacity_devices"),
          field<&NodeEndpoint::allocatable_devices>(9, "allocatable_devices"),
          field<&NodeEndpoint::relay_address>(10, "relay_address"))

// Replies and stream frames
QOR_TABLE(CallerContext, field<&CallerContext::tenant_id>(1, "tenant_id"),
          field<&CallerContext::administrator>(2, "administrator"))
QOR_TABLE(VerifyApiKeyResponse, field<&VerifyApiKeyResponse::caller>(1, "caller"),
          field<&VerifyApiKeyResponse::expires_at_unix_seconds>(2, "expires_at_unix_seconds"))
QOR_TABLE(NodeSchedulingState, field<&NodeSchedulingState::node_id>(1, "node_id"),
          field<&NodeSchedulingState::accepting_allocations>(2, "accepting_allocations"))
QOR_TABLE(TenantKey, field<&TenantKey::id>(1, "id"), field<&TenantKey::tenant_id>(2, "tenant_id"),
          field<&TenantKey::expires_at_unix_seconds>(3, "expires_at_unix_seconds"))
QOR_TABLE(ListTenantKeysResponse, field<&ListTenantKeysResponse::keys>(1, "keys"),
          field<&ListTenantKeysResponse::next_page_token>(2, "next_page_token"))
QOR_TABLE(CreateTenantKeyResponse, field<&CreateTenantKeyResponse::key>(1, "key"),
          field<&CreateTenantKeyResponse::api_key>(2, "api_key"))
QOR_EMPTY_TABLE(RevokeTenantKeyResponse)
QOR_TABLE(CreateSnapshotResponse, field<&CreateSnapshotResponse::snapshot>(1, "snapshot"),
          field<&CreateSnapshotResponse::environment>(2, "environment"))
QOR_TABLE(ListSnapshotsResponse, field<&ListSnapshotsResponse::snapshots>(1, "snapshots"),
          field<&ListSnapshotsResponse::next_page_token>(2, "next_page_token"))
QOR_TABLE(PendingEnvironment, field<&PendingEnvironment::spec>(1, "spec"),
          field<&PendingEnvironment::enqueue_time_millis>(2, "enqueue_time_millis"))
QOR_TABLE(GetSchedulingQueueResponse,
          field<&GetSchedulingQueueResponse::environments>(1, "environments"))
QOR_TABLE(PublishedRoute, field<&PublishedRoute::environment_id>(1, "environment_id"),
          field<&PublishedRoute::tenant_id>(2, "tenant_id"),
          field<&PublishedRoute::runtime_id>(3, "runtime_id"),
          field<&PublishedRoute::runtime_ip>(4, "runtime_ip"),
          field<&PublishedRoute::relay_address>(5, "relay_address"),
          field<&PublishedRoute::generation>(6, "generation"),
          field<&PublishedRoute::environment_revision>(7, "environment_revision"),
          field<&PublishedRoute::tunnel_security_mode>(8, "tunnel_security_mode"),
          field<&PublishedRoute::port_forward_security_mode>(9, "port_forward_security_mode"),
          field<&PublishedRoute::forwarded_ports>(10, "forwarded_ports"))
QOR_TABLE(RouteFrame, field<&RouteFrame::epoch>(1, "epoch"),
          field<&RouteFrame::revision>(2, "revision"),
          field<&RouteFrame::base_revision>(3, "base_revision"),
          field<&RouteFrame::reset>(4, "reset"), field<&RouteFrame::upserts>(5, "upserts"),
          field<&RouteFrame::deleted>(6, "deleted"))
QOR_TABLE(NodeDirectory, field<&NodeDirectory::epoch>(1, "epoch"),
          field<&NodeDirectory::nodes>(2, "nodes"),
          field<&NodeDirectory::valid_for_millis>(3, "valid_for_millis"))
QOR_TABLE(EnvironmentDirectoryFrame, field<&EnvironmentDirectoryFrame::epoch>(1, "epoch"),
          field<&EnvironmentDirectoryFrame::revision>(2, "revision"),
          field<&EnvironmentDirectoryFrame::base_revision>(3, "base_revision"),
          field<&EnvironmentDirectoryFrame::reset>(4, "reset"),
          field<&EnvironmentDirectoryFrame::upserts>(5, "upserts"),
          field<&EnvironmentDirectoryFrame::deleted>(6, "deleted"))

// Requests
QOR_TABLE(CreateEnvironmentRequest, field<&CreateEnvironmentRequest::spec>(1, "spec"),
          field<&CreateEnvironmentRequest::caller>(2, "caller"),
          field<&CreateEnvironmentRequest::schedule_timeout_seconds>(3, "schedule_timeout_seconds"),
          field<&CreateEnvironmentRequest::create_timeout_seconds>(4, "create_timeout_seconds"),
          field<&CreateEnvironmentRequest::deadline_unix_millis>(5, "deadline_unix_millis"),
          field<&CreateEnvironmentRequest::assignment>(6, "assignment"))
QOR_TABLE(LocalEnvironmentCreateRequest,
          field<&LocalEnvironmentCreateRequest::request>(1, "request"),
          field<&LocalEnvironmentCreateRequest::node_session_id>(2, "node_session_id"))
QOR_TABLE(EnsureRunningRequest, field<&EnsureRunningRequest::environment_id>(1, "environment_id"),
          field<&EnsureRunningRequest::caller>(2, "caller"),
          field<&EnsureRunningRequest::wait_seconds>(4, "wait_seconds"),
          field<&EnsureRunningRequest::observed_runtime_id>(5, "observed_runtime_id"))
QOR_TABLE(GetEnvironmentRequest, field<&GetEnvironmentRequest::environment_id>(1, "environment_id"),
          field<&GetEnvironmentRequest::caller>(2, "caller"))
QOR_TABLE(ReloadEnvironmentRequest, field<&ReloadEnvironmentRequest::assignment>(1, "assignment"),
          field<&ReloadEnvironmentRequest::caller>(2, "caller"),
          field<&ReloadEnvironmentRequest::operation_id>(3, "operation_id"),
          field<&ReloadEnvironmentRequest::expected_revision>(4, "expected_revision"))
QOR_TABLE(UpdateNetworkPolicyRequest,
          field<&UpdateNetworkPolicyRequest::assignment>(1, "assignment"),
          field<&UpdateNetworkPolicyRequest::caller>(2, "caller"),
          field<&UpdateNetworkPolicyRequest::operation_id>(3, "operation_id"),
          field<&UpdateNetworkPolicyRequest::expected_revision>(4, "expected_revision"),
          field<&UpdateNetworkPolicyRequest::network_policy>(5, "network_policy"))
QOR_TABLE(PauseEnvironmentRequest, field<&PauseEnvironmentRequest::assignment>(1, "assignment"),
          field<&PauseEnvironmentRequest::caller>(2, "caller"),
          field<&PauseEnvironmentRequest::operation_id>(3, "operation_id"),
          field<&PauseEnvironmentRequest::expected_revision>(4, "expected_revision"),
          field<&PauseEnvironmentRequest::timeout_seconds>(6, "timeout_seconds"),
          field<&PauseEnvironmentRequest::retention>(7, "retention"))
QOR_TABLE(CreateSnapshotRequest, field<&CreateSnapshotRequest::assignment>(1, "assignment"),
          field<&CreateSnapshotRequest::caller>(2, "caller"),
          field<&CreateSnapshotRequest::operation_id>(3, "operation_id"),
          field<&CreateSnapshotRequest::expected_revision>(4, "expected_revision"),
          field<&CreateSnapshotRequest::names>(5, "names"),
          field<&CreateSnapshotRequest::timeout_seconds>(6, "timeout_seconds"))
QOR_TABLE(DeleteEnvironmentRequest, field<&DeleteEnvironmentRequest::assignment>(1, "assignment"),
          field<&DeleteEnvironmentRequest::caller>(2, "caller"),
          field<&DeleteEnvironmentRequest::expected_revision>(3, "expected_revision"),
          field<&DeleteEnvironmentRequest::operation_id>(4, "operation_id"))
QOR_TABLE(GetSnapshotRequest, field<&GetSnapshotRequest::snapshot_id>(1, "snapshot_id"),
          field<&GetSnapshotRequest::caller>(2, "caller"),
          field<&GetSnapshotRequest::name>(3, "name"))
QOR_TABLE(DeleteSnapshotRequest, field<&DeleteSnapshotRequest::snapshot_id>(1, "snapshot_id"),
          field<&DeleteSnapshotRequest::caller>(2, "caller"))
QOR_TABLE(ListSnapshotsRequest, field<&ListSnapshotsRequest::caller>(1, "caller"),
          field<&ListSnapshotsRequest::name>(2, "name"),
          field<&ListSnapshotsRequest::page_token>(3, "page_token"),
          field<&ListSnapshotsRequest::page_size>(4, "page_size"))
QOR_TABLE(ListTenantKeysRequest, field<&ListTenantKeysRequest::caller>(1, "caller"),
          field<&ListTenantKeysRequest::tenant_id>(2, "tenant_id"),
          field<&ListTenantKeysRequest::page_token>(3, "page_token"),
          field<&ListTenantKeysRequest::page_size>(4, "page_size"))
QOR_TABLE(CreateTenantKeyRequest, field<&CreateTenantKeyRequest::caller>(1, "caller"),
          field<&CreateTenantKeyRequest::tenant_id>(2, "tenant_id"),
          field<&CreateTenantKeyRequest::expires_at_unix_seconds>(3, "expires_at_unix_seconds"))
QOR_TABLE(RevokeTenantKeyRequest, field<&RevokeTenantKeyRequest::caller>(1, "caller"),
          field<&RevokeTenantKeyRequest::key_id>(2, "key_id"))
QOR_TABLE(SetNodeSchedulingRequest, field<&SetNodeSchedulingRequest::node_id>(1, "node_id"),
          field<&SetNodeSchedulingRequest::accepting_allocations>(2, "accepting_allocations"))
QOR_TABLE(VerifyApiKeyRequest, field<&VerifyApiKeyRequest::api_key>(1, "api_key"))
QOR_EMPTY_TABLE(GetSchedulingQueueRequest)
QOR_EMPTY_TABLE(WatchRoutesRequest)
QOR_EMPTY_TABLE(WatchNodesRequest)
QOR_EMPTY_TABLE(WatchEnvironmentsRequest)

#undef QOR_TABLE
#undef QOR_EMPTY_TABLE

std::span<const proto::wire::MessageDesc* const> all_messages() {
  // One pointer per message, 90 in total, in the same order as the tables above and the ==
  // definitions below. The first call fills the array, and calling each descriptor_of builds that
  // message's table if it has not been used yet. Later calls reuse the array, and C++ runs the
  // initialisation of a local static once even when threads race for it. The list is kept by hand:
  // a message with a table but no entry here still has its descriptor, yet code that walks
  // all_messages() does not see it.
  static const proto::wire::MessageDesc* const all[] = {
      &proto::descriptor_of<Resources>(),
      &proto::descriptor_of<ResourceLimits>(),
      &proto::descriptor_of<HttpGetProbe>(),
      &proto::descriptor_of<TcpSocketProbe>(),
      &proto::descriptor_of<ExecProbe>(),
      &proto::descriptor_of<ProbeSpec>(),
      &proto::descriptor_of<PortRange>(),
      &proto::descriptor_of<NetworkPeer>(),
      &proto::descriptor_of<NetworkRule>(),
      &proto::descriptor_of<TrafficPolicy>(),
      &proto::descriptor_of<DnsRule>(),
      &proto::descriptor_of<DnsPolicy>(),
      &proto::descriptor_of<NetworkPolicy>(),
      &proto::descriptor_of<S3Source>(),
      &proto::descriptor_of<StorageSource>(),
      &proto::descriptor_of<RootfsSpec>(),
      &proto::descriptor_of<MountSpec>(),
      &proto::descriptor_of<DataPlanePolicy>(),
      &proto::descriptor_of<ExecutionOptions>(),
      &proto::descriptor_of<LabelRequirement>(),
      &proto::descriptor_of<LabelSelector>(),
      &proto::descriptor_of<DeviceRequest>(),
      &proto::descriptor_of<WeightedSelector>(),
      &proto::descriptor_of<PeerTerm>(),
      &proto::descriptor_of<WeightedPeer>(),
      &proto::descriptor_of<TopologySpread>(),
      &proto::descriptor_of<PlacementGroup>(),
      &proto::descriptor_of<SchedulingPolicy>(),
      &proto::descriptor_of<RestartPolicy>(),
      &proto::descriptor_of<RetentionPolicy>(),
      &proto::descriptor_of<PausePolicy>(),
      &proto::descriptor_of<LifecyclePolicy>(),
      &proto::descriptor_of<RuntimeRootfs>(),
      &proto::descriptor_of<RuntimeBootstrap>(),
      &proto::descriptor_of<RuntimeProfile>(),
      &proto::descriptor_of<EnvironmentSpec>(),
      &proto::descriptor_of<DeviceAllocation>(),
      &proto::descriptor_of<Assignment>(),
      &proto::descriptor_of<Device>(),
      &proto::descriptor_of<Runtime>(),
      &proto::descriptor_of<RuntimeIdentity>(),
      &proto::descriptor_of<CheckpointArtifact>(),
      &proto::descriptor_of<RestorePoint>(),
      &proto::descriptor_of<CompletedOperation>(),
      &proto::descriptor_of<ProbeFailure>(),
      &proto::descriptor_of<RuntimeFailure>(),
      &proto::descriptor_of<EnvironmentRecord>(),
      &proto::descriptor_of<EnvironmentResult>(),
      &proto::descriptor_of<GetEnvironmentResponse>(),
      &proto::descriptor_of<PublishedEnvironment>(),
      &proto::descriptor_of<TemplateReference>(),
      &proto::descriptor_of<SnapshotReference>(),
      &proto::descriptor_of<ReusableSnapshot>(),
      &proto::descriptor_of<NodeEndpoint>(),
      &proto::descriptor_of<CallerContext>(),
      &proto::descriptor_of<VerifyApiKeyResponse>(),
      &proto::descriptor_of<NodeSchedulingState>(),
      &proto::descriptor_of<TenantKey>(),
      &proto::descriptor_of<ListTenantKeysResponse>(),
      &proto::descriptor_of<CreateTenantKeyResponse>(),
      &proto::descriptor_of<RevokeTenantKeyResponse>(),
      &proto::descriptor_of<CreateSnapshotResponse>(),
      &proto::descriptor_of<ListSnapshotsResponse>(),
      &proto::descriptor_of<PendingEnvironment>(),
      &proto::descriptor_of<GetSchedulingQueueResponse>(),
      &proto::descriptor_of<PublishedRoute>(),
      &proto::descriptor_of<RouteFrame>(),
      &proto::descriptor_of<NodeDirectory>(),
      &proto::descriptor_of<EnvironmentDirectoryFrame>(),
      &proto::descriptor_of<CreateEnvironmentRequest>(),
      &proto::descriptor_of<LocalEnvironmentCreateRequest>(),
      &proto::descriptor_of<EnsureRunningRequest>(),
      &proto::descriptor_of<GetEnvironmentRequest>(),
      &proto::descriptor_of<ReloadEnvironmentRequest>(),
      &proto::descriptor_of<UpdateNetworkPolicyRequest>(),
      &proto::descriptor_of<PauseEnvironmentRequest>(),
      &proto::descriptor_of<CreateSnapshotRequest>(),
      &proto::descriptor_of<DeleteEnvironmentRequest>(),
      &proto::descriptor_of<GetSnapshotRequest>(),
      &proto::descriptor_of<DeleteSnapshotRequest>(),
      &proto::descriptor_of<ListSnapshotsRequest>(),
      &proto::descriptor_of<ListTenantKeysRequest>(),
      &proto::descriptor_of<CreateTenantKeyRequest>(),
      &proto::descriptor_of<RevokeTenantKeyRequest>(),
      &proto::descriptor_of<SetNodeSchedulingRequest>(),
      &proto::descriptor_of<VerifyApiKeyRequest>(),
      &proto::descriptor_of<GetSchedulingQueueRequest>(),
      &proto::descriptor_of<WatchRoutesRequest>(),
      &proto::descriptor_of<WatchNodesRequest>(),
      &proto::descriptor_of<WatchEnvironmentsRequest>(),
  };
  // The span takes its length from the array, so adding an entry needs no count to be updated. It
  // views static storage, so callers may keep it after the call.
  return all;
}

// Equality: field by field, defined here once rather than in every includer.
bool Resources::operator==(const Resources&) const = default;
// With = default outside the class, a member whose type has no usable == makes this line fail to
// compile instead of quietly deleting the operator. A new member is picked up here without an
// edit, unlike in the field table, which has to be extended by hand. Both points hold for the
// definitions below as well.
bool ResourceLimits::operator==(const ResourceLimits&) const = default;
// The path is compared as text, so "/health" and "/health/" are different probes.
bool HttpGetProbe::operator==(const HttpGetProbe&) const = default;
bool TcpSocketProbe::operator==(const TcpSocketProbe&) const = default;
// Words are compared one by one in order, so {"sh", "-c", "x"} differs from the single word {"sh
// -c x"}.
bool ExecProbe::operator==(const ExecProbe&) const = default;
// std::variant compares the active index first, so an HttpGetProbe on port 8080 with an empty path
// (index 1) does not equal a TcpSocketProbe on 8080 (index 2). Two probes with no action are
// decided by their timings and threshold.
bool ProbeSpec::operator==(const ProbeSpec&) const = default;
// Bounds are compared, not coverage: {80, 90} and {80, 89} are unequal although they overlap.
bool PortRange::operator==(const PortRange&) const = default;
bool NetworkPeer::operator==(const NetworkPeer&) const = default;
// A rule whose peer is absent is unequal to a rule holding a default NetworkPeer, although the
// latter has nothing filled in.
bool NetworkRule::operator==(const NetworkRule&) const = default;
// Rules are compared as an ordered list. The same two rules in swapped positions make the policies
// unequal, even where their priority values would sort them the same way.
bool TrafficPolicy::operator==(const TrafficPolicy&) const = default;
// No case folding: "*.Example.com" and "*.example.com" are two patterns.
bool DnsRule::operator==(const DnsRule&) const = default;
// Vectors of different length are unequal, so appending a rule changes the result even if it
// repeats one already there.
bool DnsPolicy::operator==(const DnsPolicy&) const = default;
// Two policies with neither half set are equal, but one with an empty DnsPolicy is unequal to one
// with no DnsPolicy.
bool NetworkPolicy::operator==(const NetworkPolicy&) const = default;
// Includes access_key_id and access_key_secret, so new credentials for the same object give an
// unequal source.
bool S3Source::operator==(const S3Source&) const = default;
// image "a" (index 1) and local "a" (index 3) are unequal although both hold the same string,
// because the index is compared before the value.
bool StorageSource::operator==(const StorageSource&) const = default;
bool RootfsSpec::operator==(const RootfsSpec&) const = default;
// Options keep their order: {"ro", "noexec"} and {"noexec", "ro"} give unequal mounts.
bool MountSpec::operator==(const MountSpec&) const = default;
bool DataPlanePolicy::operator==(const DataPlanePolicy&) const = default;
// Compares what is stored, not what it means. Limits left absent and limits holding three zeros
// are unequal, even though a cpu_millis of 0 stands for no limit. Ports are order-sensitive too,
// so {80, 443} differs from {443, 80}. The two probes go through the == of proto::Box, so its
// treatment of an empty box applies here.
bool ExecutionOptions::operator==(const ExecutionOptions&) const = default;
// Values are a list, not a set: {"a", "b"} differs from {"b", "a"}, and {"a"} from {"a", "a"}.
bool LabelRequirement::operator==(const LabelRequirement&) const = default;
// match_labels uses the == of StringMap, while expressions are compared in list order, so moving a
// requirement to the front makes the selectors unequal.
bool LabelSelector::operator==(const LabelSelector&) const = default;
// An absent model differs from an empty one, because an optional without a value does not equal
// one that has a value.
bool DeviceRequest::operator==(const DeviceRequest&) const = default;
// The weight is part of the value: the same selector at weight 10 and at weight 20 gives two
// unequal entries.
bool WeightedSelector::operator==(const WeightedSelector&) const = default;
// An absent selector is not the same as a present one without labels and expressions. Tenants are
// compared in order.
bool PeerTerm::operator==(const PeerTerm&) const = default;
bool WeightedPeer::operator==(const WeightedPeer&) const = default;
// No defaults are filled in before comparing, so min_domains 0 is unequal to min_domains 1.
bool TopologySpread::operator==(const TopologySpread&) const = default;
// The order of terms matters even when ordered is false: the flag is compared as a plain bool and
// does not change how the list is compared.
bool PlacementGroup::operator==(const PlacementGroup&) const = default;
// All ten members take part, each list in its own order. Nothing is merged either: two
// DeviceRequests of count 1 are unequal to a single request of count 2 for the same kind and
// model.
bool SchedulingPolicy::operator==(const SchedulingPolicy&) const = default;
// The back-off values count even when max_attempts is 0 on both sides.
bool RestartPolicy::operator==(const RestartPolicy&) const = default;
// No member, a TTL of 0 and forever = false have indices 0, 1 and 2, so they are three unequal
// states. Within one index the values decide: a TTL of 60 equals another TTL of 60 but not 61.
bool RetentionPolicy::operator==(const RetentionPolicy&) const = default;
// A pause policy without retention differs from one holding an empty RetentionPolicy.
bool PausePolicy::operator==(const PausePolicy&) const = default;
// pause is compared whatever idle_action says, so a leftover pause policy still makes two
// lifecycles unequal.
bool LifecyclePolicy::operator==(const LifecyclePolicy&) const = default;
// Paths are not resolved before comparing, so "/srv/fs" and "/srv//fs" differ.
bool RuntimeRootfs::operator==(const RuntimeRootfs&) const = default;
// image_process_config is just a string here, so the same settings laid out with other whitespace
// count as unequal.
bool RuntimeBootstrap::operator==(const RuntimeBootstrap&) const = default;
// Two profiles with no rootfs, no bootstrap and equal env match; filling in a default
// RuntimeBootstrap on one side breaks that.
bool RuntimeProfile::operator==(const RuntimeProfile&) const = default;
// Equality runs down the whole tree, for example from execution to a mount, to its StorageSource,
// to the S3Source and its access_key_secret. One changed secret makes two otherwise identical
// specs unequal, and so does a different id. To ask whether two environments have the same
// settings, compare the relevant members instead of the whole spec.
bool EnvironmentSpec::operator==(const EnvironmentSpec&) const = default;
// kind is field 2 here and in Device, but field 1 in DeviceRequest, so rows cannot be copied
// between those tables unchanged.
bool DeviceAllocation::operator==(const DeviceAllocation&) const = default;
// The generation takes part: the same environment on the same node and shard at generations 4 and
// 5 gives unequal assignments. Where just the placement matters, compare environment_id and
// node_id directly.
bool Assignment::operator==(const Assignment&) const = default;
// When healthy flips, a device is unequal to its earlier copy although id, kind and model stay the
// same.
bool Device::operator==(const Device&) const = default;
bool Runtime::operator==(const Runtime&) const = default;
// Matching environment_id and runtime_id is not enough: an identity at ownership_generation 2 is
// unequal to one at 3.
bool RuntimeIdentity::operator==(const RuntimeIdentity&) const = default;
bool CheckpointArtifact::operator==(const CheckpointArtifact&) const = default;
// The expiry is part of the value, so a restore point with a later expires_at_unix_seconds is
// unequal to its earlier copy.
bool RestorePoint::operator==(const RestorePoint&) const = default;
// Entries with the same id but expected_revision 7 and 8 are unequal. Code that wants to recognise
// an operation by id has to compare id itself.
bool CompletedOperation::operator==(const CompletedOperation&) const = default;
// consecutive_failures is included, so the same failure reported at count 2 and at count 3 is
// unequal.
bool ProbeFailure::operator==(const ProbeFailure&) const = default;
// exit_code is field 2 here but field 4 in ProbeFailure, and message is 3 here but 2 there. The
// nested probe_failure takes part in the comparison.
bool RuntimeFailure::operator==(const RuntimeFailure&) const = default;
// The table for this record goes from field 6 to field 8; do not give 7 to a new member unless
// control.proto assigns it. Equality covers revision and restart_attempts as well as the spec, so
// two copies of a record taken at revisions 3 and 4 are unequal even if nothing else changed.
bool EnvironmentRecord::operator==(const EnvironmentRecord&) const = default;
bool EnvironmentResult::operator==(const EnvironmentResult&) const = default;
// Has the same three field names and numbers as PublishedEnvironment, yet is a separate type with
// its own table. A change meant for both has to be made twice.
bool GetEnvironmentResponse::operator==(const GetEnvironmentResponse&) const = default;
// Both addresses take part, so an unchanged record published with another relay_address is
// unequal.
bool PublishedEnvironment::operator==(const PublishedEnvironment&) const = default;
// Both ids have to match: one template_id on two nodes makes two different references.
bool TemplateReference::operator==(const TemplateReference&) const = default;
// An environment reference (index 1) does not equal a template reference (index 2), even where the
// ids contain the same text.
bool SnapshotReference::operator==(const SnapshotReference&) const = default;
// Names and references are ordered lists, and revision and state count too. A snapshot read at
// revision 3 is therefore unequal to the same snapshot at revision 4; compare id to find out
// whether two copies share an identity.
bool ReusableSnapshot::operator==(const ReusableSnapshot&) const = default;
// Two readings of one node become unequal as soon as its allocatable amounts, labels or session_id
// change. Compare node_id to match nodes.
bool NodeEndpoint::operator==(const NodeEndpoint&) const = default;
// The same tenant_id with and without the administrator flag gives two unequal callers.
bool CallerContext::operator==(const CallerContext&) const = default;
bool VerifyApiKeyResponse::operator==(const VerifyApiKeyResponse&) const = default;
bool NodeSchedulingState::operator==(const NodeSchedulingState&) const = default;
// The table lists an id, a tenant and an expiry but no key text; that travels as api_key in
// CreateTenantKeyResponse.
bool TenantKey::operator==(const TenantKey&) const = default;
// The token counts as well, so equal keys with a different next_page_token make unequal replies.
bool ListTenantKeysResponse::operator==(const ListTenantKeysResponse&) const = default;
// Compares api_key along with key. This reply carries the credential itself, so keep it out of
// logs.
bool CreateTenantKeyResponse::operator==(const CreateTenantKeyResponse&) const = default;
// Its table is empty; a defaulted == that finds no members to compare returns true.
bool RevokeTenantKeyResponse::operator==(const RevokeTenantKeyResponse&) const = default;
bool CreateSnapshotResponse::operator==(const CreateSnapshotResponse&) const = default;
// Snapshots are compared in list order, so the same page in another order is unequal.
bool ListSnapshotsResponse::operator==(const ListSnapshotsResponse&) const = default;
// enqueue_time_millis is compared, so the same spec queued again later is a different entry.
bool PendingEnvironment::operator==(const PendingEnvironment&) const = default;
// environments is the one field in the table, so this reply has no page token, unlike the snapshot
// and tenant key lists.
bool GetSchedulingQueueResponse::operator==(const GetSchedulingQueueResponse&) const = default;
// generation and environment_revision are included, so a route with unchanged addresses and ports
// is unequal to its earlier version once either goes, say, from 5 to 6. relay_address is field 5
// here, but 10 in NodeEndpoint and 3 in PublishedEnvironment.
bool PublishedRoute::operator==(const PublishedRoute&) const = default;
// Compares the frames themselves, not the set of routes they lead to: two frames with the same
// upserts and deleted entries but base_revision 4 and 5 are unequal.
bool RouteFrame::operator==(const RouteFrame&) const = default;
// valid_for_millis is part of the value, so the same nodes with 1000 and with 2000 are unequal
// directories. Compare epoch and nodes directly to leave it out.
bool NodeDirectory::operator==(const NodeDirectory&) const = default;
// Uses the same six field names and numbers as RouteFrame, from epoch (1) to deleted (6). Each has
// its own table, so a change to the frame layout has to be made in both.
bool EnvironmentDirectoryFrame::operator==(const EnvironmentDirectoryFrame&) const = default;
// The two timeouts are named in seconds and the deadline in milliseconds, so convert before
// combining them: a timeout of 30 adds 30000 to a deadline. The comparison itself takes the raw
// numbers.
bool CreateEnvironmentRequest::operator==(const CreateEnvironmentRequest&) const = default;
// node_session_id is compared beside the inner request, so the same request for two sessions is
// unequal.
bool LocalEnvironmentCreateRequest::operator==(const LocalEnvironmentCreateRequest&) const =
    default;
// The table has no field 3: it goes from caller (2) to wait_seconds (4). Give a new field a number
// after 5 unless control.proto assigns the gap.
bool EnsureRunningRequest::operator==(const EnsureRunningRequest&) const = default;
// caller is field 2 here and in the requests that get or delete a snapshot, but field 1 in
// ListSnapshotsRequest and in the tenant key requests.
bool GetEnvironmentRequest::operator==(const GetEnvironmentRequest&) const = default;
// Fields 1 to 4 have the same names and numbers as in the network policy, pause and snapshot
// creation requests, so keep the four tables in step.
bool ReloadEnvironmentRequest::operator==(const ReloadEnvironmentRequest&) const = default;
// operation_id takes part, so sending the same policy again under a new operation_id gives an
// unequal request.
bool UpdateNetworkPolicyRequest::operator==(const UpdateNetworkPolicyRequest&) const = default;
// The table has no field 5: it runs from 1 to 4 and then 6 and 7. timeout_seconds is therefore 6,
// the number it also has in CreateSnapshotRequest.
bool PauseEnvironmentRequest::operator==(const PauseEnvironmentRequest&) const = default;
// Field 5 is names here but network_policy in UpdateNetworkPolicyRequest; the part these requests
// share ends at 4.
bool CreateSnapshotRequest::operator==(const CreateSnapshotRequest&) const = default;
// Here expected_revision is field 3 and operation_id is field 4, the reverse of the reload,
// network policy, pause and snapshot creation requests. Copying those two rows from one of their
// tables would put each value under the other's number.
bool DeleteEnvironmentRequest::operator==(const DeleteEnvironmentRequest&) const = default;
// Asking for snapshot_id "x" and asking for name "x" are unequal requests, because the strings sit
// in different members.
bool GetSnapshotRequest::operator==(const GetSnapshotRequest&) const = default;
// An absent caller differs from a present one with default members, so two deletes of the same
// snapshot can still be unequal.
bool DeleteSnapshotRequest::operator==(const DeleteSnapshotRequest&) const = default;
// page_size is compared as given: 0 is unequal to any explicit size, whatever the service takes 0
// to mean.
bool ListSnapshotsRequest::operator==(const ListSnapshotsRequest&) const = default;
// page_token and page_size are fields 3 and 4, as in ListSnapshotsRequest, but field 2 is
// tenant_id here and name there.
bool ListTenantKeysRequest::operator==(const ListTenantKeysRequest&) const = default;
// expires_at_unix_seconds is field 3 both here and in TenantKey, but field 1 is caller here and id
// there.
bool CreateTenantKeyRequest::operator==(const CreateTenantKeyRequest&) const = default;
// The key is given by key_id alone; there is no tenant_id field, unlike in the list and create
// requests.
bool RevokeTenantKeyRequest::operator==(const RevokeTenantKeyRequest&) const = default;
// Has the same two fields under the same numbers as NodeSchedulingState, and no caller field,
// unlike the tenant key requests.
bool SetNodeSchedulingRequest::operator==(const SetNodeSchedulingRequest&) const = default;
// The table holds nothing but api_key, so printing this request prints the credential.
bool VerifyApiKeyRequest::operator==(const VerifyApiKeyRequest&) const = default;
// No fields in the table, as with the three requests below, so there is nothing for == to tell two
// of them apart by.
bool GetSchedulingQueueRequest::operator==(const GetSchedulingQueueRequest&) const = default;
bool WatchRoutesRequest::operator==(const WatchRoutesRequest&) const = default;
bool WatchNodesRequest::operator==(const WatchNodesRequest&) const = default;
// A separate type from WatchRoutesRequest and WatchNodesRequest although all three tables are
// empty; the type and its descriptor name are what distinguish them.
bool WatchEnvironmentsRequest::operator==(const WatchEnvironmentsRequest&) const = default;

}  // namespace qor::control
