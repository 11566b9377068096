/*
 * Describes an environment as a tree of plain value structs rooted at EnvironmentSpec, which holds
 * the resources, scheduling, lifecycle, runtime profile and execution options. Optional
 * sub-messages keep "absent" apart from "present with defaults", while plain numbers and strings
 * cannot tell the two apart. Parts are declared before the structs that hold them by value, so a
 * new type has to go above its users. tables.cpp gives each struct its wire descriptor and its ==,
 * so a member added here also needs an entry there.
 */
#pragma once
// The environment specification and its parts (resources, probes, network
// policy, execution options, scheduling, lifecycle, runtime profile).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/messages/enums.hpp"
#include "proto/box.hpp"
#include "proto/codec.hpp"

namespace qor::control {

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
  // The table uses the alternative's index as the field number too: ExecProbe is index 3 and field
  // 3. Reordering Action breaks that match.
  probe_spec::Action action;
  std::uint64_t initial_delay_seconds = 0;
  std::uint64_t period_seconds = 0;
  std::uint64_t timeout_seconds = 0;
  std::uint32_t failure_threshold = 0;
  bool operator==(const ProbeSpec&) const;
};
QOR_PROTO_MESSAGE(ProbeSpec);

// Its users wrap it in std::optional, so "no range" and the default range {0, 0} stay distinct.
struct PortRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const PortRange&) const;
};
QOR_PROTO_MESSAGE(PortRange);

// The address, ports, CIDR and domain are independent members, not a variant, so the type lets
// several be set at once.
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
  // {} sets an enum to 0, so the default is whichever enumerator has that value.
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
  // A rule's priority is stored in the rule itself, not implied by its position here.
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
  // std::get<std::string> does not compile on a variant that holds std::string twice. Use
  // std::get<kLocal>(source) to read and source.emplace<kLocal>(...) to write.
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

// Reaches S3Source through both rootfs and mounts, so the no-logging rule extends to this struct
// and to whatever holds it, EnvironmentSpec included.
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
  // The probes sit in proto::Box, not in std::optional like the other single sub-messages here, so
  // test and read them through Box.
  proto::Box<ProbeSpec> readiness_probe;
  proto::Box<ProbeSpec> healthcheck_probe;
  std::uint64_t init_timeout_seconds = 0;
  // cwd and tunnel_http_port are optional so that unset differs from an empty string or port 0;
  // init_timeout_seconds cannot make that distinction.
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> tunnel_http_port;
  bool operator==(const ExecutionOptions&) const;
};
QOR_PROTO_MESSAGE(ExecutionOptions);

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

// Node and peer rules come in required and preferred lists. The preferred ones wrap the same
// selector or term together with a weight; the required ones carry no weight.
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

// Index kForever says that the member was set, not that it is true, because the bool can hold
// false; read the value as well. Store a TTL of 60 with policy.emplace<kTtlSeconds>(60), since
// assigning the plain int 60 does not compile.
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
  // No retention at all and a RetentionPolicy with no member set are separate states.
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

// image and env also occur inside runtime_profile, and nothing in these types keeps the copies in
// step.
struct EnvironmentSpec {
  std::string id;
  std::string tenant_id;
  std::string image;
  std::string runtime_class;
  std::optional<Resources> resources;
  // Signed, unlike the priority of NetworkRule, so negative values can be held.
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

}  // namespace qor::control
