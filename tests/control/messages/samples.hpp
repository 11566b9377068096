/*
 * Supplies test data as pairs of inline builders: a specification, a record that embeds that
 * specification, and a route frame whose size the caller picks. Within a pair the two functions
 * are written out separately, so a value changed in one has to be changed in the other or the
 * interop tests fail. The struct side spells out zeros and empty strings where its braces need
 * them, while the peer side mostly skips those and sets them only where being present matters. The
 * samples lean towards edge values: empty elements, absent submessages, negative numbers and
 * limits of 32 bits.
 */
#pragma once
// Realistic control messages, built twice: as our plain structs and as the classes
// libprotobuf generates from src/control/control.proto (the independent peer). Both
// builders set the same values, so the two sides can be compared after crossing the wire.

#include <string>

#include "control/messages/all.hpp"
#include "qor/control/v1/control.pb.h"

namespace qor::proto::testing {

namespace ours = qor::control;
namespace peer = qor::control::v1;

// ---------------------------------------------------------------------------
// A specification with every field and every oneof shape used.

inline ours::EnvironmentSpec full_spec() {
  using namespace ours;
  // Members not assigned below keep the struct's defaults, and the peer builder leaves the same
  // fields unset, so those defaults have to agree with what an absent field means on the wire.
  EnvironmentSpec s;
  s.id = "env-7f3a";
  s.tenant_id = "tenant-42";
  s.image = "registry.example/app@sha256:0123";
  s.runtime_class = "microvm";
  // The ull suffix makes the shift 64 bits wide. 4ull << 30 is 4294967296, one more than 32 bits
  // can hold, so a size cut to 32 bits would show up as 0.
  s.resources = Resources{2000, 4ull << 30, 20ull << 30};
  // Protobuf's int32 and int64 extend a negative number to 64 bits before writing it, so this
  // small value takes a ten-byte varint.
  s.priority = -3;
  // The reference points into the optional inside s, so the assignments below change s directly.
  // It would dangle if the optional were emplaced again or reset; the other emplace references in
  // these builders work the same way.
  SchedulingPolicy& p = s.scheduling.emplace();
  // The tier entry has an empty value but must still arrive as an entry. The peer spends two bytes
  // on that empty string, a tag and a zero length, which is one source of the size difference the
  // crossing test allows.
  p.labels = {{"team", "core"}, {"tier", ""}};
  // Covers the three states of an optional string: a model with text, a model present but empty,
  // and no model. The last two must not be merged in crossing.
  p.devices = {DeviceRequest{DeviceKind::Gpu, "h100", 2}, DeviceRequest{DeviceKind::Npu, "", 1},
               DeviceRequest{DeviceKind::Gpu, std::nullopt, 1}};
  LabelSelector zone;
  zone.match_labels = {{"zone", "a"}};
  // The third requirement takes its operator from the bare number 7 and has no values. The peer
  // helper casts the same number, so it has to arrive unchanged.
  zone.expressions = {LabelRequirement{"cpu", LabelOperator::Gt, {"8"}},
                      LabelRequirement{"arch", LabelOperator::In, {"amd64", "arm64"}},
                      LabelRequirement{"odd", static_cast<LabelOperator>(7), {}}};
  // The second element is an empty selector. It must be written as a message of length zero,
  // because dropping it would change the list from two elements to one.
  p.required_node = {zone, LabelSelector{}};
  // The second element has no selector at all, unlike the placement group below, where an empty
  // selector is present. Presence of the submessage is what separates the two.
  p.preferred_node = {WeightedSelector{zone, 10}, WeightedSelector{std::nullopt, 0}};
  // Kept in a variable because it is copied into both the required and the preferred affinity
  // lists; the peer builder uses its fill_term lambda for the same purpose.
  PeerTerm term{zone, "host", {"tenant-42", "tenant-43"}};
  p.required_affinity = {term};
  p.required_anti_affinity = {PeerTerm{std::nullopt, "rack", {}}};
  p.preferred_affinity = {WeightedPeer{term, 5}};
  p.preferred_anti_affinity = {WeightedPeer{std::nullopt, 1}};
  // Braced values follow the order of the struct's members: 1 is the maximum skew and 2 the
  // minimum number of domains, as the peer builder's setters show. Unequal numbers make a swap
  // visible.
  p.topology_spread = {TopologySpread{"zone", zone, 1, 2, WhenUnsatisfiable::Second}};
  // The second of the three flags is false, and the peer builder sets only the other two, so a
  // false flag has to compare equal to an absent one.
  p.placement_groups = {
      PlacementGroup{PlacementTarget::First,
                     {WeightedSelector{zone, 3}, WeightedSelector{LabelSelector{}, 1}},
                     true,
                     false,
                     true}};
  // Has both an entry with an empty value and an entry with an empty key. Each must survive as an
  // entry even when the empty half is left out of the bytes.
  s.env = {{"PATH", "/usr/bin"}, {"EMPTY", ""}, {"", "no-name"}};
  LifecyclePolicy& l = s.lifecycle.emplace();
  l.idle_timeout_seconds = 900;
  l.restart = RestartPolicy{3, 1, 60};
  l.idle_action = IdleAction::Pause;
  PausePolicy& pause = l.pause.emplace();
  pause.timeout_seconds = 300;
  pause.storage = CheckpointStorage::Shared;
  // The member is picked by its constant and not by a type, as with kImage, kLocal and kS3 below,
  // while the probes further down are picked by type.
  pause.retention.emplace().policy.emplace<RetentionPolicy::kTtlSeconds>(86400);
  // Assigned although empty, and the peer builder calls its setter with an empty string too, so
  // the two sides agree on whether the field is present.
  s.snapshot_id = "";
  RuntimeProfile& rp = s.runtime_profile.emplace();
  rp.rootfs = RuntimeRootfs{"microvm", "image", "", true, "registry.example/base@sha256:abcd"};
  // The argument list ends in an empty string. Elements of a repeated string are written even when
  // empty, so three arguments must come back, not two.
  rp.bootstrap = RuntimeBootstrap{"image",
                                  "",
                                  "/opt/boot",
                                  {"/opt/boot/init", "--quiet", ""},
                                  "registry.example/base@sha256:abcd",
                                  "/etc/process.json"};
  // The second value takes five bytes for three characters, so its length prefix has to count
  // bytes. The t ends the hex escape before it; a hex digit in its place would be read as part of
  // the escape.
  rp.env = {{"LANG", "C.UTF-8"}, {"ZONE", "\xc3\xa9t\xc3\xa9"}};
  ExecutionOptions& e = s.execution.emplace();
  e.rootfs.emplace().readonly = true;
  e.rootfs->source.emplace().source.emplace<StorageSource::kImage>("registry.example/root:1");
  // The source starts as an empty StorageSource so that the arrow on the next line has an object
  // to work on; with std::nullopt that access would be undefined.
  MountSpec bind{"bind", "/data", {"rw", "nosuid"}, StorageSource{}, true};
  bind.source->source.emplace<StorageSource::kLocal>("/srv/data");
  MountSpec s3{"erofs", "/models", {}, StorageSource{}, false};
  s3.source->source.emplace<StorageSource::kS3>(
      S3Source{"https://s3.example", "models", "llm.erofs", "AKIA1", "secret/key+1"});
  MountSpec tmp{"tmpfs", "/tmp", {"size=64m"}, std::nullopt, false};
  // A source is present but none of its members is chosen, unlike the tmpfs mount, which has no
  // source. The two must stay distinct after crossing.
  MountSpec no_member{"bind", "/empty", {}, StorageSource{}, false};
  // The list copies the mounts, so their sources have to be filled in before this line.
  e.mounts = {bind, s3, tmp, no_member};
  NetworkPolicy& n = e.network.emplace();
  TrafficPolicy& t = n.traffic.emplace();
  t.ingress_default_action = NetworkAction::Deny;
  t.egress_default_action = NetworkAction::Allow;
  t.mode = TrafficMode::Stateful;
  // The rules cover a single port, a port range and neither of them. The second has priority
  // 4294967294, one below the largest unsigned 32-bit number, and the third has a peer that is
  // present but empty.
  t.rules = {NetworkRule{NetworkAction::Allow, NetworkDirection::Ingress, NetworkProtocol::Tcp,
                         NetworkPeer{"", 0, "10.0.0.0/8", "", std::nullopt}, 443, std::nullopt, 10},
             NetworkRule{NetworkAction::Deny, NetworkDirection::Both, NetworkProtocol::Any,
                         NetworkPeer{"192.0.2.1", 53, "", "dns.example", PortRange{1000, 2000}}, 0,
                         PortRange{8000, 8080}, 4294967294u},
             NetworkRule{NetworkAction::Allow, NetworkDirection::Egress, NetworkProtocol::Icmp,
                         NetworkPeer{}, 0, std::nullopt, 1}};
  n.dns =
      DnsPolicy{NetworkAction::Deny,
                {DnsRule{NetworkAction::Allow, "*.example"}, DnsRule{NetworkAction::Deny, "x"}}};
  e.data_plane = DataPlanePolicy{DataPlaneSecurityMode::Tls, DataPlaneSecurityMode::TlsToken};
  // Written as varints these take 1, 2, 2 and 3 bytes, so one list mixes several lengths. Order
  // matters, since the lists are compared element by element.
  e.ports = {80, 443, 8080, 65535};
  e.failover = true;
  e.inherit_entrypoint = true;
  // The middle limit is 0 and has no setter call in the peer builder, so it must read the same as
  // an absent field.
  e.limits = ResourceLimits{4000, 0, 40ull << 30};
  e.extra_config = R"({"gpu":{"mig":true}})";
  ProbeSpec& ready = e.readiness_probe.emplace();
  ready.action.emplace<HttpGetProbe>(HttpGetProbe{8080, "/healthz"});
  ready.initial_delay_seconds = 1;
  ready.period_seconds = 2;
  ready.timeout_seconds = 3;
  ready.failure_threshold = 1;
  // Unlike the readiness probe, this one leaves the initial delay and the timeout unassigned on
  // both sides.
  ProbeSpec& health = e.healthcheck_probe.emplace();
  health.action.emplace<ExecProbe>(ExecProbe{{"/bin/check", "--deep"}});
  health.period_seconds = 30;
  health.failure_threshold = 3;
  e.init_timeout_seconds = 120;
  e.cwd = "/workspace";
  // An explicit 0, matched by a setter call with 0 in the peer builder, so presence agrees as well
  // as the value.
  e.tunnel_http_port = 0;
  return s;
}

// Peer counterpart of the zone selector in full_spec. It appends expressions and does not clear
// first, so it needs a fresh selector; a second call on the same one would leave six expressions
// in place of three.
inline void fill_selector(peer::LabelSelector* zone) {
  (*zone->mutable_match_labels())["zone"] = "a";
  auto* r1 = zone->add_expressions();
  r1->set_key("cpu");
  r1->set_op(peer::LABEL_OPERATOR_GT);
  r1->add_values("8");
  auto* r2 = zone->add_expressions();
  r2->set_key("arch");
  r2->set_op(peer::LABEL_OPERATOR_IN);
  r2->add_values("amd64");
  r2->add_values("arm64");
  auto* r3 = zone->add_expressions();
  r3->set_key("odd");
  r3->set_op(static_cast<peer::LabelOperator>(7));
}

// Calls for different fields could come in another order, but the add_ calls for one list must
// follow the order of the elements in full_spec.
inline peer::EnvironmentSpec peer_full_spec() {
  peer::EnvironmentSpec s;
  s.set_id("env-7f3a");
  s.set_tenant_id("tenant-42");
  s.set_image("registry.example/app@sha256:0123");
  s.set_runtime_class("microvm");
  s.mutable_resources()->set_cpu_millis(2000);
  s.mutable_resources()->set_memory_bytes(4ull << 30);
  s.mutable_resources()->set_disk_bytes(20ull << 30);
  s.set_priority(-3);
  auto* p = s.mutable_scheduling();
  (*p->mutable_labels())["team"] = "core";
  (*p->mutable_labels())["tier"] = "";
  auto* d1 = p->add_devices();
  d1->set_kind(peer::DEVICE_KIND_GPU);
  d1->set_model("h100");
  d1->set_count(2);
  auto* d2 = p->add_devices();
  d2->set_kind(peer::DEVICE_KIND_NPU);
  // Not redundant: the setter marks the model as present, which the third device below
  // deliberately does not do.
  d2->set_model("");
  d2->set_count(1);
  auto* d3 = p->add_devices();
  d3->set_kind(peer::DEVICE_KIND_GPU);
  d3->set_count(1);
  fill_selector(p->add_required_node());
  // The returned pointer is ignored on purpose, because adding the element is the whole effect: it
  // matches the empty selector in full_spec.
  p->add_required_node();
  auto* pn = p->add_preferred_node();
  fill_selector(pn->mutable_selector());
  pn->set_weight(10);
  p->add_preferred_node();
  auto fill_term = [](peer::PeerTerm* t) {
    fill_selector(t->mutable_selector());
    t->set_topology_key("host");
    t->add_tenants("tenant-42");
    t->add_tenants("tenant-43");
  };
  fill_term(p->add_required_affinity());
  p->add_required_anti_affinity()->set_topology_key("rack");
  auto* pa = p->add_preferred_affinity();
  fill_term(pa->mutable_term());
  pa->set_weight(5);
  p->add_preferred_anti_affinity()->set_weight(1);
  auto* ts = p->add_topology_spread();
  ts->set_topology_key("zone");
  fill_selector(ts->mutable_selector());
  ts->set_max_skew(1);
  ts->set_min_domains(2);
  ts->set_when_unsatisfiable(peer::WHEN_UNSATISFIABLE_SECOND);
  auto* pg = p->add_placement_groups();
  pg->set_target(peer::PLACEMENT_TARGET_FIRST);
  auto* pt1 = pg->add_terms();
  fill_selector(pt1->mutable_selector());
  pt1->set_weight(3);
  auto* pt2 = pg->add_terms();
  // Calling the mutable accessor is enough to make the selector present while it stays empty.
  // Without this line the term would look like the preferred node that has no selector.
  pt2->mutable_selector();
  pt2->set_weight(1);
  pg->set_required(true);
  pg->set_ordered(true);
  (*s.mutable_env())["PATH"] = "/usr/bin";
  (*s.mutable_env())["EMPTY"] = "";
  (*s.mutable_env())[""] = "no-name";
  auto* l = s.mutable_lifecycle();
  l->set_idle_timeout_seconds(900);
  l->mutable_restart()->set_max_attempts(3);
  l->mutable_restart()->set_initial_backoff_seconds(1);
  l->mutable_restart()->set_max_backoff_seconds(60);
  l->set_idle_action(peer::IDLE_ACTION_PAUSE);
  l->mutable_pause()->set_timeout_seconds(300);
  l->mutable_pause()->set_storage(peer::CHECKPOINT_STORAGE_SHARED);
  l->mutable_pause()->mutable_retention()->set_ttl_seconds(86400);
  s.set_snapshot_id("");
  auto* rp = s.mutable_runtime_profile();
  // The third value in the struct's braces is an empty string and has no setter call here; the
  // same goes for the second value of the bootstrap below.
  auto* rr = rp->mutable_rootfs();
  rr->set_runtime_class("microvm");
  rr->set_type("image");
  rr->set_readonly(true);
  rr->set_image("registry.example/base@sha256:abcd");
  auto* rb = rp->mutable_bootstrap();
  rb->set_type("image");
  rb->set_target("/opt/boot");
  rb->add_entrypoint("/opt/boot/init");
  rb->add_entrypoint("--quiet");
  rb->add_entrypoint("");
  rb->set_image("registry.example/base@sha256:abcd");
  rb->set_image_process_config("/etc/process.json");
  (*rp->mutable_env())["LANG"] = "C.UTF-8";
  (*rp->mutable_env())["ZONE"] = "\xc3\xa9t\xc3\xa9";
  auto* e = s.mutable_execution();
  e->mutable_rootfs()->set_readonly(true);
  e->mutable_rootfs()->mutable_source()->set_image("registry.example/root:1");
  auto* m1 = e->add_mounts();
  m1->set_type("bind");
  m1->set_target("/data");
  m1->add_options("rw");
  m1->add_options("nosuid");
  // Choosing a oneof member clears whichever one was set before, so only one source setter may be
  // used for a mount.
  m1->mutable_source()->set_local("/srv/data");
  m1->set_create_if_missing(true);
  auto* m2 = e->add_mounts();
  m2->set_type("erofs");
  m2->set_target("/models");
  auto* s3 = m2->mutable_source()->mutable_s3();
  s3->set_endpoint("https://s3.example");
  s3->set_bucket("models");
  s3->set_object("llm.erofs");
  s3->set_access_key_id("AKIA1");
  s3->set_access_key_secret("secret/key+1");
  auto* m3 = e->add_mounts();
  m3->set_type("tmpfs");
  m3->set_target("/tmp");
  m3->add_options("size=64m");
  auto* m4 = e->add_mounts();
  m4->set_type("bind");
  m4->set_target("/empty");
  // Creates the source without choosing a member, to match the mount built from an empty
  // StorageSource.
  m4->mutable_source();
  auto* t = e->mutable_network()->mutable_traffic();
  t->set_ingress_default_action(peer::NETWORK_ACTION_DENY);
  t->set_egress_default_action(peer::NETWORK_ACTION_ALLOW);
  t->set_mode(peer::TRAFFIC_MODE_STATEFUL);
  auto* r1 = t->add_rules();
  r1->set_action(peer::NETWORK_ACTION_ALLOW);
  r1->set_direction(peer::NETWORK_DIRECTION_INGRESS);
  r1->set_protocol(peer::NETWORK_PROTOCOL_TCP);
  r1->mutable_peer()->set_cidr("10.0.0.0/8");
  r1->set_environment_port(443);
  r1->set_priority(10);
  auto* r2 = t->add_rules();
  r2->set_action(peer::NETWORK_ACTION_DENY);
  r2->set_direction(peer::NETWORK_DIRECTION_BOTH);
  r2->set_protocol(peer::NETWORK_PROTOCOL_ANY);
  r2->mutable_peer()->set_address("192.0.2.1");
  r2->mutable_peer()->set_port(53);
  r2->mutable_peer()->set_domain("dns.example");
  r2->mutable_peer()->mutable_port_range()->set_first(1000);
  r2->mutable_peer()->mutable_port_range()->set_last(2000);
  r2->mutable_environment_port_range()->set_first(8000);
  r2->mutable_environment_port_range()->set_last(8080);
  r2->set_priority(4294967294u);
  auto* r3 = t->add_rules();
  r3->set_action(peer::NETWORK_ACTION_ALLOW);
  r3->set_direction(peer::NETWORK_DIRECTION_EGRESS);
  r3->set_protocol(peer::NETWORK_PROTOCOL_ICMP);
  // Makes the peer submessage present but empty. Leaving the line out would make it absent, which
  // the comparison reports as a difference.
  r3->mutable_peer();
  r3->set_priority(1);
  auto* dns = e->mutable_network()->mutable_dns();
  dns->set_default_action(peer::NETWORK_ACTION_DENY);
  auto* dr1 = dns->add_rules();
  dr1->set_action(peer::NETWORK_ACTION_ALLOW);
  dr1->set_pattern("*.example");
  auto* dr2 = dns->add_rules();
  dr2->set_action(peer::NETWORK_ACTION_DENY);
  dr2->set_pattern("x");
  e->mutable_data_plane()->set_tunnel(peer::DATA_PLANE_SECURITY_MODE_TLS);
  e->mutable_data_plane()->set_port_forward(peer::DATA_PLANE_SECURITY_MODE_TLS_TOKEN);
  for (std::uint32_t port : {80u, 443u, 8080u, 65535u}) e->add_ports(port);
  e->set_failover(true);
  e->set_inherit_entrypoint(true);
  e->mutable_limits()->set_cpu_millis(4000);
  e->mutable_limits()->set_disk_bytes(40ull << 30);
  e->set_extra_config(R"({"gpu":{"mig":true}})");
  auto* ready = e->mutable_readiness_probe();
  // Both calls reach the same HttpGet object, as the accessor creates it only when it is not yet
  // the chosen member.
  ready->mutable_http_get()->set_port(8080);
  ready->mutable_http_get()->set_path("/healthz");
  ready->set_initial_delay_seconds(1);
  ready->set_period_seconds(2);
  ready->set_timeout_seconds(3);
  ready->set_failure_threshold(1);
  auto* health = e->mutable_healthcheck_probe();
  health->mutable_exec()->add_command("/bin/check");
  health->mutable_exec()->add_command("--deep");
  health->set_period_seconds(30);
  health->set_failure_threshold(3);
  e->set_init_timeout_seconds(120);
  e->set_cwd("/workspace");
  e->set_tunnel_http_port(0);
  return s;
}

// ---------------------------------------------------------------------------
// A paused record with its checkpoint, a completed pause and a probe failure.

inline ours::EnvironmentRecord record_with_checkpoint() {
  using namespace ours;
  EnvironmentRecord r;
  r.spec = full_spec();
  // The identifiers fit together across the record: node generation 12 returns in the runtime id
  // rt-12-1 and in the checkpoint's origin, and the checkpoint and the last operation share the id
  // req-1.
  Assignment& a = r.assignment.emplace();
  a.environment_id = "env-7f3a";
  a.node_id = "node-3";
  a.shard_id = 0;
  a.generation = 12;
  // The second device has kind -1, a negative enumeration number. Protobuf writes it as a ten-byte
  // varint like any negative int32, and it must come back as -1.
  a.devices = {DeviceAllocation{0, DeviceKind::Gpu, "h100"},
               DeviceAllocation{1, static_cast<DeviceKind>(-1), ""}};
  r.state = EnvironmentState::Paused;
  r.revision = 99;
  r.runtime = Runtime{"rt-12-1", "fd00::12"};
  r.resources_held = true;
  RestorePoint& c = r.checkpoint.emplace();
  c.id = "req-1";
  // 1ll << 33 is 8589934592, which needs more than 32 bits, so a size cut short would come back as
  // 0.
  c.artifact = CheckpointArtifact{"shared", "ckpt/env-7f3a/req-1", 1ll << 33};
  // Assigned 0 explicitly, with a matching setter call in the peer builder, so that zero and
  // absent are not confused if the field tracks presence.
  c.expires_at_unix_seconds = 0;
  c.source_runtime_id = "rt-12-1";
  c.origin = RuntimeIdentity{"env-7f3a", "rt-12-1", 12};
  r.last_operation = CompletedOperation{"req-1", OperationKind::Pause, 98};
  // The largest unsigned 32-bit number, 2^32 - 1. It takes a five-byte varint and would turn
  // negative if handled as a signed 32-bit value.
  r.restart_attempts = 4294967295u;
  r.restart_pending = true;
  RuntimeFailure& f = r.failure.emplace();
  f.reason = RuntimeFailureReason::ProbeFailed;
  f.exit_code = -9;
  f.message = "probe failed";
  // The fourth value is absent and the fifth is the status 503; the peer builder has no setter
  // call for the absent one.
  f.probe_failure = ProbeFailure{"healthcheck_failed", "status 503", 3, std::nullopt, 503};
  return r;
}

inline peer::EnvironmentRecord peer_record_with_checkpoint() {
  peer::EnvironmentRecord r;
  *r.mutable_spec() = peer_full_spec();
  auto* a = r.mutable_assignment();
  a->set_environment_id("env-7f3a");
  a->set_node_id("node-3");
  // The struct builder's shard number 0 has no setter call here, so a zero shard must equal an
  // absent field.
  a->set_generation(12);
  auto* d1 = a->add_devices();
  d1->set_id(0);
  d1->set_kind(peer::DEVICE_KIND_GPU);
  d1->set_model("h100");
  auto* d2 = a->add_devices();
  d2->set_id(1);
  d2->set_kind(static_cast<peer::DeviceKind>(-1));
  r.set_state(peer::ENVIRONMENT_STATE_PAUSED);
  r.set_revision(99);
  r.mutable_runtime()->set_id("rt-12-1");
  r.mutable_runtime()->set_ip("fd00::12");
  r.set_resources_held(true);
  auto* c = r.mutable_checkpoint();
  c->set_id("req-1");
  c->mutable_artifact()->set_storage("shared");
  c->mutable_artifact()->set_location("ckpt/env-7f3a/req-1");
  c->mutable_artifact()->set_size_bytes(1ll << 33);
  c->set_expires_at_unix_seconds(0);
  c->set_source_runtime_id("rt-12-1");
  c->mutable_origin()->set_environment_id("env-7f3a");
  c->mutable_origin()->set_runtime_id("rt-12-1");
  c->mutable_origin()->set_ownership_generation(12);
  r.mutable_last_operation()->set_id("req-1");
  r.mutable_last_operation()->set_kind(peer::OPERATION_KIND_PAUSE);
  r.mutable_last_operation()->set_expected_revision(98);
  r.set_restart_attempts(4294967295u);
  r.set_restart_pending(true);
  auto* f = r.mutable_failure();
  f->set_reason(peer::RUNTIME_FAILURE_REASON_PROBE_FAILED);
  f->set_exit_code(-9);
  f->set_message("probe failed");
  f->mutable_probe_failure()->set_kind("healthcheck_failed");
  f->mutable_probe_failure()->set_message("status 503");
  f->mutable_probe_failure()->set_consecutive_failures(3);
  f->mutable_probe_failure()->set_http_status(503);
  return r;
}

// ---------------------------------------------------------------------------
// A full route frame with n routes.

inline std::string route_env(int i) { return "env-" + std::to_string(i); }

inline ours::RouteFrame route_frame(int n) {
  using namespace ours;
  RouteFrame f;
  f.epoch = 7;
  f.revision = 1000 + n;
  f.reset = true;
  f.upserts.reserve(n);
  for (int i = 0; i < n; ++i) {
    PublishedRoute r;
    r.environment_id = route_env(i);
    r.tenant_id = "tenant-" + std::to_string(i % 97);
    r.runtime_id = route_env(i) + "-rt-" + std::to_string(i % 5 + 1);
    // The index is split into two address bytes, so addresses stay distinct up to 65536 routes;
    // after that both parts wrap and repeat.
    r.runtime_ip = "10.1." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    r.relay_address = "node-" + std::to_string(i % 31) + ".relay:7443";
    r.generation = i % 5 + 1;
    r.environment_revision = 100 + i;
    // The two modes run through 0, 1 and 2 one step apart, so they differ within a route and a
    // mix-up of the two fields is visible.
    r.tunnel_security_mode = static_cast<DataPlaneSecurityMode>(i % 3);
    r.port_forward_security_mode = static_cast<DataPlaneSecurityMode>((i + 1) % 3);
    // Gives zero to three ports in turn, so every fourth route, starting with the first, has an
    // empty list.
    for (int p = 0; p < i % 4; ++p) r.forwarded_ports.push_back(8000 + p * 1111);
    f.upserts.push_back(std::move(r));
  }
  return f;
}

// Repeats the formulas of route_frame and shares only route_env with it. The frame owns the routes
// that add_upserts returns, so nothing is freed or moved here.
inline peer::RouteFrame peer_route_frame(int n) {
  peer::RouteFrame f;
  f.set_epoch(7);
  f.set_revision(1000 + n);
  f.set_reset(true);
  for (int i = 0; i < n; ++i) {
    auto* r = f.add_upserts();
    r->set_environment_id(route_env(i));
    r->set_tenant_id("tenant-" + std::to_string(i % 97));
    r->set_runtime_id(route_env(i) + "-rt-" + std::to_string(i % 5 + 1));
    r->set_runtime_ip("10.1." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
    r->set_relay_address("node-" + std::to_string(i % 31) + ".relay:7443");
    r->set_generation(i % 5 + 1);
    r->set_environment_revision(100 + i);
    r->set_tunnel_security_mode(static_cast<peer::DataPlaneSecurityMode>(i % 3));
    r->set_port_forward_security_mode(static_cast<peer::DataPlaneSecurityMode>((i + 1) % 3));
    for (int p = 0; p < i % 4; ++p) r->add_forwarded_ports(8000 + p * 1111);
  }
  return f;
}

}  // namespace qor::proto::testing
