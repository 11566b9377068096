// Byte-exact encodings of the control messages: every value encodes to exactly the
// expected bytes, its encoded length matches, and the bytes decode back equal.

#include <gtest/gtest.h>

#include "control/messages/all.hpp"
#include "proto/codec.hpp"
#include "tests/proto/hex.hpp"

namespace qor::control {
namespace {

using proto::testing::hex;
using proto::testing::unhex;

// Each case is evaluated when it is built; the table keeps only the results.
struct Golden {
  std::string name;
  std::string encoded;
  // Taken from proto::encoded_len and not from the encoded string, so the test can compare the
  // two.
  std::size_t length = 0;
  bool decodes_back = false;  // the expected bytes decode to the value encoded
  std::string expected_hex;
};

// Turns a message of some type T into a plain Golden, which is what lets one vector hold cases for
// different message types.
template <class T>
Golden golden(std::string name, const T& msg, std::string expected_hex) {
  // Decodes the expected bytes, not the ones just encoded. An encoder and decoder sharing the same
  // mistake would agree with each other but not with the table.
  auto back = proto::decode<T>(unhex(expected_hex));
  // expected_hex is moved only now, after unhex has read it. A failed decode leaves decodes_back
  // false, and the test reports it under the case name.
  return Golden{std::move(name), proto::encode(msg), proto::encoded_len(msg),
                back.has_value() && *back == msg, std::move(expected_hex)};
}

CallerContext caller(std::string tenant, bool admin = false) { return {std::move(tenant), admin}; }

// The blocks keep each message local to its cases. Where a block adds several, it changes the same
// message step by step; this works because golden() has taken its results before the next change.
// The values show which fields are written at zero: plain ones are left out, while optional fields
// and oneof members are written once present.
std::vector<Golden> cases() {
  std::vector<Golden> out;
  // Defaults encode to nothing.
  out.push_back(golden("default EnvironmentSpec", EnvironmentSpec{}, ""));
  out.push_back(golden("default ExecutionOptions", ExecutionOptions{}, ""));
  out.push_back(golden("default LifecyclePolicy", LifecyclePolicy{}, ""));
  out.push_back(golden("default NetworkPolicy", NetworkPolicy{}, ""));
  out.push_back(golden("default ProbeSpec", ProbeSpec{}, ""));
  out.push_back(golden("default RuntimeRootfs", RuntimeRootfs{}, ""));
  out.push_back(golden("default EnvironmentRecord", EnvironmentRecord{}, ""));
  out.push_back(golden("default RouteFrame", RouteFrame{}, ""));
  out.push_back(golden("GetSchedulingQueueRequest", GetSchedulingQueueRequest{}, ""));
  out.push_back(golden("WatchRoutesRequest", WatchRoutesRequest{}, ""));
  out.push_back(golden("WatchNodesRequest", WatchNodesRequest{}, ""));
  out.push_back(golden("WatchEnvironmentsRequest", WatchEnvironmentsRequest{}, ""));
  out.push_back(golden("RevokeTenantKeyResponse", RevokeTenantKeyResponse{}, ""));

  // Environment specification.
  {
    EnvironmentSpec s;
    s.priority = -1;
    // Key 30 is field 6 as a varint. A negative 32-bit number is extended to 64 bits first, so it
    // takes ten bytes.
    out.push_back(golden("priority -1", s, "30 FF FF FF FF FF FF FF FF FF 01"));
  }
  {
    EnvironmentSpec s;
    s.snapshot_id = "";
    out.push_back(golden("snapshot_id present and empty", s, "52 00"));
  }
  {
    EnvironmentSpec s;
    s.lifecycle.emplace();
    out.push_back(golden("present empty lifecycle", s, "4A 00"));
  }
  {
    EnvironmentSpec s;
    s.scheduling.emplace();
    out.push_back(golden("present empty scheduling", s, "3A 00"));
  }
  {
    EnvironmentSpec s;
    s.resources.emplace();
    // A present message whose fields are zero costs its key and a length of 0. Leaving it out
    // would make it read back as absent.
    out.push_back(golden("present zero resources", s, "2A 00"));
  }
  {
    EnvironmentSpec s;
    s.env["k"] = "";
    // The entry is 3 bytes long and holds only the key "k"; the empty value is omitted inside the
    // entry, but the entry itself is kept.
    out.push_back(golden("env variable with empty value", s, "42 03 0A 01 6B"));
  }
  {
    LifecyclePolicy l;
    l.idle_action = IdleAction::Pause;
    out.push_back(golden("idle_action Pause", l, "18 01"));
    l.idle_action = IdleAction::Delete;
    // Delete is number 0 and this field has no presence of its own, so nothing is written and
    // decoding restores it from the default.
    out.push_back(golden("idle_action Delete", l, ""));
    // The cast makes a number without a name, which must be written as it is.
    l.idle_action = static_cast<IdleAction>(7);
    out.push_back(golden("idle_action 7 kept", l, "18 07"));
  }
  {
    RetentionPolicy r;
    // A oneof member is written even at 0, because its key is the only sign of which member was
    // chosen.
    r.policy.emplace<RetentionPolicy::kTtlSeconds>(0);
    out.push_back(golden("retention ttl 0", r, "08 00"));
    r.policy.emplace<RetentionPolicy::kForever>(true);
    out.push_back(golden("retention forever true", r, "10 01"));
    r.policy.emplace<RetentionPolicy::kForever>(false);
    out.push_back(golden("retention forever false", r, "10 00"));
    // monostate is the state with no member chosen. It writes nothing, the same as a default
    // RetentionPolicy.
    r.policy = std::monostate{};
    out.push_back(golden("retention without member", r, ""));
  }
  {
    PausePolicy p;
    // Here the same empty policy sits in an optional field, so the field's key and a zero length
    // appear.
    p.retention.emplace();
    out.push_back(golden("pause retention present without member", p, "22 00"));
  }
  {
    RuntimeBootstrap b;
    // Each string of a list gets its own key. The empty one must be written too, or the list would
    // come back shorter.
    b.entrypoint = {"x", ""};
    out.push_back(golden("entrypoint with empty element", b, "22 01 78 22 00"));
  }
  {
    RuntimeProfile p;
    p.rootfs.emplace();
    out.push_back(golden("empty rootfs still written", p, "0A 00"));
  }

  // Execution options.
  {
    ExecutionOptions e;
    e.cwd = "";
    out.push_back(golden("cwd present and empty", e, "6A 00"));
  }
  {
    ExecutionOptions e;
    e.tunnel_http_port = 0;
    out.push_back(golden("tunnel_http_port present 0", e, "70 00"));
  }
  {
    ExecutionOptions e;
    e.rootfs.emplace();
    out.push_back(golden("present empty rootfs", e, "0A 00"));
    // Each step adds one level: a present rootfs, a present source in it, then an empty image in
    // that. The enclosing lengths grow from 0 to 2 to 4, so the three states stay distinct.
    e.rootfs->source.emplace();
    out.push_back(golden("rootfs source without member", e, "0A 02 12 00"));
    e.rootfs->source->source.emplace<StorageSource::kImage>("");
    out.push_back(golden("rootfs image member empty", e, "0A 04 12 02 0A 00"));
  }
  {
    ExecutionOptions e;
    // The three bytes are 50 for 80 and BB 03 for 443 (59 + 3 * 128), under one key with one
    // length.
    e.ports = {80, 443};
    out.push_back(golden("ports packed", e, "2A 03 50 BB 03"));
  }
  {
    ExecutionOptions e;
    // Only the first mode shows up; None is number 0 and is left out.
    e.data_plane = DataPlanePolicy{DataPlaneSecurityMode::Tls, DataPlaneSecurityMode::None};
    out.push_back(golden("data_plane tunnel tls", e, "22 02 08 01"));
  }
  {
    ExecutionOptions e;
    e.limits.emplace();
    out.push_back(golden("present zero limits", e, "42 00"));
  }
  {
    ResourceLimits l;
    l.memory_bytes = 5;
    out.push_back(golden("limits memory only", l, "10 05"));
  }
  {
    ProbeSpec p;
    p.action.emplace<TcpSocketProbe>();
    out.push_back(golden("tcp_socket port 0", p, "12 00"));
    p.action.emplace<ExecProbe>();
    out.push_back(golden("exec without arguments", p, "1A 00"));
    // 8080 is 90 3F (16 + 63 * 128). The port takes 3 bytes and the path 8, which makes the length
    // 0B, or 11. The threshold follows outside the probe as field 7.
    p.action.emplace<HttpGetProbe>(HttpGetProbe{8080, "/ready"});
    p.failure_threshold = 3;
    out.push_back(
        golden("http_get with threshold", p, "0A 0B 08 90 3F 12 06 2F 72 65 61 64 79 38 03"));
  }
  {
    NetworkPolicy n;
    n.traffic.emplace();
    out.push_back(golden("present empty traffic", n, "0A 00"));
  }
  {
    NetworkRule r;
    r.peer.emplace();
    r.environment_port_range = PortRange{1, 65535};
    // The protocol is set last but written first, since fields go out in order of their numbers:
    // 3, 4, then 6. The top port 65535 takes three bytes, FF FF 03.
    r.protocol = static_cast<NetworkProtocol>(9);
    out.push_back(
        golden("rule with empty peer and range", r, "18 09 22 00 32 06 08 01 10 FF FF 03"));
  }

  // Scheduling policy.
  {
    TopologySpread t;
    t.topology_key = "zone";
    // The empty selector is present and appears as 12 00, which keeps it apart from no selector.
    t.selector.emplace();
    t.max_skew = 1;
    t.min_domains = 1;
    t.when_unsatisfiable = WhenUnsatisfiable::First;
    out.push_back(golden("topology spread", t, "0A 04 7A 6F 6E 65 12 00 18 01 20 01 28 01"));
  }
  {
    SchedulingPolicy s;
    s.labels["a"] = "";
    out.push_back(golden("label with empty value", s, "0A 03 0A 01 61"));
  }
  {
    DeviceRequest d;
    out.push_back(golden("device model absent", d, ""));
    // model is optional, so an empty name still reaches the reader, unlike the absent one in the
    // case before.
    d.model = "";
    out.push_back(golden("device model present and empty", d, "12 00"));
  }
  {
    PlacementGroup g;
    g.required = g.anti = g.ordered = true;
    out.push_back(golden("placement group flags", g, "18 01 20 01 28 01"));
  }
  {
    LabelRequirement r;
    // Enumerations are encoded like signed numbers, so -1 takes the full ten bytes here as well.
    r.op = static_cast<LabelOperator>(-1);
    out.push_back(golden("op -1 as ten bytes", r, "10 FF FF FF FF FF FF FF FF FF 01"));
  }

  // Records.
  {
    Assignment a;
    a.environment_id = "e";
    a.node_id = "n";
    a.generation = 2;
    out.push_back(golden("assignment without shard and devices", a, "0A 01 65 12 01 6E 20 02"));
  }
  {
    DeviceAllocation d;
    d.kind = static_cast<DeviceKind>(-1);
    out.push_back(golden("device kind -1", d, "10 FF FF FF FF FF FF FF FF FF 01"));
  }
  {
    CompletedOperation op;
    op.id = "r";
    // A reader must take a missing kind as Delete. Giving number 0 another meaning would change
    // records that are already stored.
    op.kind = OperationKind::Delete;
    out.push_back(golden("delete operation has no kind field", op, "0A 01 72"));
  }
  {
    RestorePoint r;
    r.expires_at_unix_seconds = 0;
    out.push_back(golden("expiry present 0", r, "18 00"));
  }
  {
    CheckpointArtifact a;
    a.size_bytes = -1;
    out.push_back(golden("size_bytes -1", a, "18 FF FF FF FF FF FF FF FF FF 01"));
  }
  {
    SnapshotReference r;
    r.owner.emplace<SnapshotReference::kEnvironmentId>("");
    out.push_back(golden("owner environment id empty", r, "0A 00"));
  }

  // Replies.
  {
    VerifyApiKeyResponse v;
    v.caller.emplace();
    out.push_back(golden("caller present and empty", v, "0A 00"));
  }
  out.push_back(golden("caller of tenant t", caller("t"), "0A 01 74"));
  out.push_back(golden("administrator caller", caller("", true), "10 01"));
  {
    PublishedRoute r;
    // 80 takes one byte and 70000 three, F0 A2 04, so the packed length is 4.
    r.forwarded_ports = {80, 70000};
    out.push_back(golden("forwarded ports packed", r, "52 04 50 F0 A2 04"));
  }

  // Requests.
  {
    EnsureRunningRequest r;
    r.environment_id = "e1";
    r.caller = caller("t");
    // 300 is written AC 02: 44 + 2 * 128.
    r.wait_seconds = 300;
    out.push_back(golden("ensure running", r, "0A 02 65 31 12 03 0A 01 74 20 AC 02"));
    r.observed_runtime_id = "r1";
    out.push_back(golden("ensure running with runtime", r,
                         "0A 02 65 31 12 03 0A 01 74 20 AC 02 2A 02 72 31"));
  }
  {
    EnsureRunningRequest r;
    // 3600 is 90 1C: 16 + 28 * 128.
    r.wait_seconds = 3600;
    out.push_back(golden("wait 3600", r, "20 90 1C"));
  }
  {
    CreateEnvironmentRequest c;
    c.schedule_timeout_seconds = 30;
    c.create_timeout_seconds = 90;
    out.push_back(golden("create timeouts", c, "18 1E 20 5A"));
    LocalEnvironmentCreateRequest l;
    // The inner request is the 4 bytes of the case above, wrapped in field 1 with its length in
    // front.
    l.request = c;
    l.node_session_id = "s1";
    out.push_back(golden("local create", l, "0A 04 18 1E 20 5A 12 02 73 31"));
    // A separate message is needed here, because l already holds a filled request and a session
    // id.
    LocalEnvironmentCreateRequest empty_inner;
    empty_inner.request.emplace();
    out.push_back(golden("local create with default inner", empty_inner, "0A 00"));
  }
  {
    CreateEnvironmentRequest c;
    // caller is set but its content is the default, so only key and zero length are written. No
    // caller at all would write nothing.
    c.caller = caller("");
    out.push_back(golden("create with empty caller", c, "12 00"));
  }
  {
    PauseEnvironmentRequest p;
    p.retention.emplace().policy.emplace<RetentionPolicy::kForever>(true);
    out.push_back(golden("pause forever", p, "3A 02 10 01"));
    // Choosing another member discards kForever, so only the ttl appears: 08 90 1C, three bytes
    // inside field 7.
    p.retention->policy.emplace<RetentionPolicy::kTtlSeconds>(3600);
    out.push_back(golden("pause ttl 3600", p, "3A 03 08 90 1C"));
  }
  {
    UpdateNetworkPolicyRequest u;
    u.operation_id = "o";
    out.push_back(golden("network update without policy", u, "1A 01 6F"));
    // A present empty policy and a missing one are different requests, and 2A 00 is the only thing
    // that separates them.
    u.network_policy.emplace();
    out.push_back(golden("network update with empty policy", u, "1A 01 6F 2A 00"));
  }
  {
    DeleteEnvironmentRequest d;
    d.assignment.emplace().environment_id = "e";
    d.caller = caller("t");
    out.push_back(golden("delete as sent", d, "0A 03 0A 01 65 12 03 0A 01 74"));
    // expected_revision is optional, so an explicit 0 adds 18 00, while leaving it unset adds
    // nothing.
    d.expected_revision = 0;
    out.push_back(golden("delete with revision 0", d, "0A 03 0A 01 65 12 03 0A 01 74 18 00"));
  }
  {
    GetSnapshotRequest g;
    g.snapshot_id = "s";
    g.caller = caller("t");
    out.push_back(golden("get snapshot", g, "0A 01 73 12 03 0A 01 74"));
  }
  {
    ListSnapshotsRequest l;
    // 1000 is E8 07: 104 + 7 * 128.
    l.page_size = 1000;
    out.push_back(golden("page size 1000", l, "20 E8 07"));
    // page_size has no presence, so a 0 on purpose cannot be told from a size that was not given.
    l.page_size = 0;
    out.push_back(golden("page size 0", l, ""));
  }
  {
    SetNodeSchedulingRequest s{"k1", true};
    out.push_back(golden("node scheduling on", s, "0A 02 6B 31 10 01"));
    // false is left out, so the request to stop allocations is just the key "k1"; a reader must
    // treat the missing field as false.
    s.accepting_allocations = false;
    out.push_back(golden("node scheduling off", s, "0A 02 6B 31"));
  }
  {
    CreateSnapshotRequest c;
    c.names = {"a"};
    out.push_back(golden("snapshot names", c, "2A 01 61"));
  }
  out.push_back(golden("verify api key", VerifyApiKeyRequest{"k"}, "0A 01 6B"));
  return out;
}

TEST(GoldenBytes, EncodeExactlyAndDecodeBackEqual) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The expected text goes through unhex and hex as well, so both sides have the same spacing
    // and a mismatch prints as readable bytes.
    EXPECT_EQ(hex(c.encoded), hex(unhex(c.expected_hex)));
    EXPECT_EQ(c.length, c.encoded.size());
    EXPECT_TRUE(c.decodes_back);
  }
}

TEST(GoldenBytes, IdenticalLayoutsEncodeIdentically) {
  CallerContext t{"t", true};
  // These pairs agree in field numbers and types. Renumbering one message of a pair would break
  // the equality.
  EXPECT_EQ(proto::encode(GetEnvironmentRequest{"x", t}),
            proto::encode(DeleteSnapshotRequest{"x", t}));
  EXPECT_EQ(proto::encode(ListSnapshotsRequest{t, "n", "p", 7}),
            proto::encode(ListTenantKeysRequest{t, "n", "p", 7}));
}

TEST(GoldenBytes, EncodeAppendsAndFixedBufferRefusesWhenShort) {
  EnsureRunningRequest r;
  r.environment_id = "e1";
  std::string out = "xy";
  proto::encode_append(r, out);
  // 78 79 is the "xy" already in the string; encode_append must add after it and not overwrite it.
  EXPECT_EQ(hex(out), "78 79 0A 02 65 31");

  // The message needs 4 bytes (key, length and two letters), one more than fits. The letters
  // filled in beforehand show whether a partial write took place.
  std::array<char, 3> small{'a', 'b', 'c'};
  auto refused = proto::encode_into(r, small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().required, 4u);
  EXPECT_EQ(refused.error().remaining, 3u);
  EXPECT_EQ(refused.error().display(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 4, "
            "remaining: 3)");
  EXPECT_EQ(std::string(small.data(), 3), "abc");  // nothing written

  std::array<char, 8> big{};
  auto written = proto::encode_into(r, big);
  ASSERT_TRUE(written.has_value());
  // The return value is the number of bytes written; the rest of the buffer is not part of the
  // message.
  EXPECT_EQ(hex(std::string_view(big.data(), *written)), "0A 02 65 31");
}

// Every message of the package: the default value encodes to zero bytes and zero
// bytes decode to the default.
template <class... T>
void expect_defaults_empty() {
  (
      [] {
        // The name in the trace tells which type failed, as these checks run for a long list of
        // types from the same lines.
        SCOPED_TRACE(std::string(proto::message_name<T>()));
        EXPECT_EQ(proto::encode(T{}), "");
        EXPECT_EQ(proto::encoded_len(T{}), 0u);
        auto back = proto::decode<T>("");
        // ASSERT returns only from this lambda, so a type that fails to decode does not stop the
        // checks for the types after it.
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == T{});
      }(),
      ...);
}

// The list is kept by hand: a new message is covered only once its type is added below.
TEST(GoldenBytes, EveryDefaultMessageIsEmpty) {
  expect_defaults_empty<
      Resources, ResourceLimits, HttpGetProbe, TcpSocketProbe, ExecProbe, ProbeSpec, PortRange,
      NetworkPeer, NetworkRule, TrafficPolicy, DnsRule, DnsPolicy, NetworkPolicy, S3Source,
      StorageSource, RootfsSpec, MountSpec, DataPlanePolicy, ExecutionOptions, LabelRequirement,
      LabelSelector, DeviceRequest, WeightedSelector, PeerTerm, WeightedPeer, TopologySpread,
      PlacementGroup, SchedulingPolicy, RestartPolicy, RetentionPolicy, PausePolicy,
      LifecyclePolicy, RuntimeRootfs, RuntimeBootstrap, RuntimeProfile, EnvironmentSpec,
      DeviceAllocation, Assignment, Device, Runtime, RuntimeIdentity, CheckpointArtifact,
      RestorePoint, CompletedOperation, ProbeFailure, RuntimeFailure, EnvironmentRecord,
      EnvironmentResult, GetEnvironmentResponse, PublishedEnvironment, TemplateReference,
      SnapshotReference, ReusableSnapshot, NodeEndpoint, CallerContext, VerifyApiKeyResponse,
      NodeSchedulingState, TenantKey, ListTenantKeysResponse, CreateTenantKeyResponse,
      RevokeTenantKeyResponse, CreateSnapshotResponse, ListSnapshotsResponse, PendingEnvironment,
      GetSchedulingQueueResponse, PublishedRoute, RouteFrame, NodeDirectory,
      EnvironmentDirectoryFrame, CreateEnvironmentRequest, LocalEnvironmentCreateRequest,
      EnsureRunningRequest, GetEnvironmentRequest, ReloadEnvironmentRequest,
      UpdateNetworkPolicyRequest, PauseEnvironmentRequest, CreateSnapshotRequest,
      DeleteEnvironmentRequest, GetSnapshotRequest, DeleteSnapshotRequest, ListSnapshotsRequest,
      ListTenantKeysRequest, CreateTenantKeyRequest, RevokeTenantKeyRequest,
      SetNodeSchedulingRequest, VerifyApiKeyRequest, GetSchedulingQueueRequest, WatchRoutesRequest,
      WatchNodesRequest, WatchEnvironmentsRequest>();
}

}  // namespace
}  // namespace qor::control
