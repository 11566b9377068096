// Reading control messages: decode error texts with their paths, the nesting
// budget, and how repeated, unknown and out-of-range input is merged.

#include <gtest/gtest.h>

#include <functional>

#include "control/messages/all.hpp"
#include "proto/codec.hpp"
#include "proto/reply.hpp"
#include "tests/proto/hex.hpp"

namespace qor::control {
namespace {

using proto::testing::hex;
using proto::testing::unhex;

// The loop over the error table puts this in front of each expected text, so the table holds only
// the part that differs between cases.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// "ok" when the bytes decode, else the error's display text.
template <class T>
std::string outcome(std::string_view bytes) {
  // The result is plain text whatever T is, so outcome<T> for different messages fits the one
  // std::function type in ErrorCase.
  auto r = proto::decode<T>(bytes);
  return r ? "ok" : r.error().display();
}

// A failed decode is recorded as a non-fatal failure naming the input, and a default T is returned
// so that the calling test can go on. ASSERT cannot be used here because it needs a function
// returning void.
template <class T>
T decoded(std::string_view hex_text) {
  auto r = proto::decode<T>(unhex(hex_text));
  EXPECT_TRUE(r.has_value()) << hex_text << ": " << (r ? "" : r.error().display());
  return r ? *r : T{};
}

// One row of the error table. decode holds an instantiation of outcome, which lets a single table
// mix message types. An empty expected means that the input must decode.
struct ErrorCase {
  std::string name;
  std::function<std::string(std::string_view)> decode;
  std::string input_hex;
  std::string expected;  // without the common prefix
};

// A chain of n groups of an undefined field 99, each inside the previous one, with
// a varint in the innermost.
std::string nested_groups(int n) {
  // A key is the field number times 8 plus the wire type, written as a varint: 99 * 8 + 3 = 795
  // gives 9B 06 for the start of a group. Type 0 gives 98 06 and type 4, the end of a group, gives
  // 9C 06.
  std::string out;
  for (int i = 0; i < n; ++i) out += unhex("9B 06");  // field 99, start group
  out += unhex("98 06 01");                           // field 99, varint 1
  for (int i = 0; i < n; ++i) out += unhex("9C 06");  // field 99, end group
  return out;
}

// The innermost message comes first in the text. In "5A 04 0A 02 10 01" field 11 holds field 1,
// which holds field 2 as a varint, so the text starts at RuntimeRootfs and ends at
// EnvironmentSpec. A field called type appears as r#type, and a fault inside a oneof member is
// reported under the oneof, as in ProbeSpec.action.
TEST(DecodeErrors, TextNamesEveryLevelInnermostFirst) {
  // Two length faults differ. "0A 05 61" announces 5 bytes but the input ends after 1, a buffer
  // underflow; in "2A 02 08 80 01" the varint 80 01 crosses the end of the 2-byte message, so the
  // delimited length is exceeded. Faults in the key itself carry no path, since no field is known
  // yet: 80 80 80 80 10 is 16 * 2^28 = 4294967296, one more than 32 bits hold. A tenth varint byte
  // may be at most 1, because nine bytes already supply 63 of the 64 bits.
  const std::vector<ErrorCase> cases = {
      {"truncated string", outcome<EnvironmentSpec>, "0A 05 61",
       "EnvironmentSpec.id: buffer underflow"},
      {"nested field runs past its length", outcome<EnvironmentSpec>, "2A 02 08 80 01",
       "EnvironmentSpec.resources: delimited length exceeded"},
      {"packed list runs past its length", outcome<ExecutionOptions>, "2A 01 80 01",
       "ExecutionOptions.ports: delimited length exceeded"},
      {"wrong wire type on a field named type", outcome<MountSpec>, "08 01",
       "MountSpec.r#type: invalid wire type: Varint (expected LengthDelimited)"},
      {"type deep inside a specification", outcome<EnvironmentSpec>, "5A 04 0A 02 10 01",
       "RuntimeRootfs.r#type: RuntimeProfile.rootfs: EnvironmentSpec.runtime_profile: invalid "
       "wire type: Varint (expected LengthDelimited)"},
      {"invalid UTF-8 in image", outcome<EnvironmentSpec>, "1A 01 FF",
       "EnvironmentSpec.image: invalid string value: data is not UTF-8 encoded"},
      {"UTF-8 surrogate in a map value", outcome<EnvironmentSpec>, "42 07 0A 01 6B 12 03 ED A0 80",
       "EnvironmentSpec.env: invalid string value: data is not UTF-8 encoded"},
      {"invalid UTF-8 in a route", outcome<RouteFrame>, "2A 03 2A 01 C0",
       "PublishedRoute.relay_address: RouteFrame.upserts: invalid string value: data is not "
       "UTF-8 encoded"},
      {"list element past the end", outcome<ListTenantKeysResponse>, "0A 05 0A",
       "ListTenantKeysResponse.keys: buffer underflow"},
      {"checkpoint origin", outcome<EnvironmentRecord>, "42 05 2A 03 12 01 FF",
       "RuntimeIdentity.runtime_id: RestorePoint.origin: EnvironmentRecord.checkpoint: invalid "
       "string value: data is not UTF-8 encoded"},
      {"placement group term weight as string", outcome<PlacementGroup>, "12 03 12 01 61",
       "WeightedSelector.weight: PlacementGroup.terms: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"probe action reported under its oneof", outcome<ProbeSpec>, "0A 02 0A 00",
       "HttpGetProbe.port: ProbeSpec.action: invalid wire type: LengthDelimited (expected "
       "Varint)"},
      {"probe path", outcome<ProbeSpec>, "0A 03 12 01 FF",
       "HttpGetProbe.path: ProbeSpec.action: invalid string value: data is not UTF-8 encoded"},
      {"retention reported under policy", outcome<LifecyclePolicy>, "22 04 22 02 0A 00",
       "RetentionPolicy.policy: PausePolicy.retention: LifecyclePolicy.pause: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"snapshot owner", outcome<SnapshotReference>, "0A 01 FF",
       "SnapshotReference.owner: invalid string value: data is not UTF-8 encoded"},
      {"storage source", outcome<MountSpec>, "22 02 10 01",
       "StorageSource.source: MountSpec.source: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"map field as varint", outcome<SchedulingPolicy>, "08 01",
       "SchedulingPolicy.labels: invalid wire type: Varint (expected LengthDelimited)"},
      {"map key as varint", outcome<SchedulingPolicy>, "0A 02 08 01",
       "SchedulingPolicy.labels: invalid wire type: Varint (expected LengthDelimited)"},
      {"optional number as string", outcome<RestorePoint>, "1A 00",
       "RestorePoint.expires_at_unix_seconds: invalid wire type: LengthDelimited (expected "
       "Varint)"},
      {"key wider than 32 bits", outcome<EnvironmentSpec>, "80 80 80 80 10",
       "invalid key value: 4294967296"},
      {"wire type 6", outcome<EnvironmentSpec>, "0E", "invalid wire type value: 6"},
      {"wire type 7 on an unknown field", outcome<EnvironmentSpec>, "9F 06",
       "invalid wire type value: 7"},
      {"field number 0", outcome<EnvironmentSpec>, "02 00", "invalid tag value: 0"},
      {"truncated varint", outcome<EnvironmentSpec>, "30 FF",
       "EnvironmentSpec.priority: invalid varint"},
      {"eleven-byte varint", outcome<EnvironmentSpec>, "30 FF FF FF FF FF FF FF FF FF FF 01",
       "EnvironmentSpec.priority: invalid varint"},
      {"tenth varint byte above 1", outcome<EnvironmentSpec>, "30 FF FF FF FF FF FF FF FF FF 02",
       "EnvironmentSpec.priority: invalid varint"},
      {"truncated key", outcome<EnvironmentSpec>, "80", "invalid varint"},
      {"end group outside a group", outcome<EnvironmentSpec>, "9C 06", "unexpected end group tag"},
      {"group closed by another field", outcome<EnvironmentSpec>, "9B 06 94 06",
       "unexpected end group tag"},
      {"unterminated group", outcome<EnvironmentSpec>, "9B 06", "invalid varint"},
      {"unknown fixed64 cut short", outcome<EnvironmentSpec>, "99 06 00 00", "buffer underflow"},
      {"unknown length-delimited cut short", outcome<EnvironmentSpec>, "9A 06 05 00",
       "buffer underflow"},
      {"100 nested groups", outcome<EnvironmentSpec>, hex(nested_groups(100)),
       "recursion limit reached"},
      {"99 nested groups", outcome<EnvironmentSpec>, hex(nested_groups(99)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes from unhex live only until the end of this statement, so the outcome has to come
    // back as an owned string.
    std::string got = c.decode(unhex(c.input_hex));
    // Only the chain of 99 groups takes this branch; together with the 100-group case it pins the
    // exact nesting limit.
    if (c.expected.empty()) {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_EQ(got, std::string(kPrefix) + c.expected);
    }
  }
}

// decode_reply turns a decode error into a status: the code is 13, INTERNAL in gRPC, and the
// message is the full display text including the prefix.
TEST(DecodeErrors, ReplyThatDoesNotDecodeIsStatusInternal) {
  auto bad = proto::decode_reply<ListTenantKeysResponse>(unhex("0A 05 0A"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 13);
  EXPECT_EQ(bad.error().message,
            "failed to decode Protobuf message: ListTenantKeysResponse.keys: buffer underflow");
  // Field 1 is unknown to this message, so its string is skipped and the reply still decodes.
  auto ok = proto::decode_reply<RevokeTenantKeyResponse>(unhex("0A 01 61"));
  EXPECT_TRUE(ok.has_value());
}

TEST(DecodeErrors, PathIsExposedInnermostFirst) {
  // The bytes nest as field 8 (checkpoint), field 5 (origin) and field 2 (runtime_id), whose
  // single byte FF is not valid UTF-8. That makes three path entries.
  auto r = proto::decode<EnvironmentRecord>(unhex("42 05 2A 03 12 01 FF"));
  ASSERT_FALSE(r.has_value());
  const auto& path = r.error().path();
  // Must stop the test on a mismatch, because path[0] and path[2] are indexed below.
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[0].message, "RuntimeIdentity");
  EXPECT_EQ(path[0].field, "runtime_id");
  EXPECT_EQ(path[2].message, "EnvironmentRecord");
  // description() is the bare cause, without the common prefix and without the path that display()
  // adds.
  EXPECT_EQ(r.error().description(), "invalid string value: data is not UTF-8 encoded");
}

TEST(DecodeValues, PresenceAndDefaults) {
  // Present-but-empty and absent are different values.
  auto present = decoded<EnvironmentSpec>("52 00");
  ASSERT_TRUE(present.snapshot_id.has_value());
  EXPECT_EQ(*present.snapshot_id, "");
  EXPECT_NE(present, EnvironmentSpec{});

  // A zero-length message is present with its fields at their defaults. Delete is the
  // enumeration's number 0, so it is also what an absent idle_action reads as.
  auto lifecycle = decoded<EnvironmentSpec>("4A 00");
  ASSERT_TRUE(lifecycle.lifecycle.has_value());
  EXPECT_EQ(lifecycle.lifecycle->idle_action, IdleAction::Delete);

  // The input carries only field 2, so caller, field 1, stays absent.
  EXPECT_FALSE(decoded<VerifyApiKeyResponse>("10 05").caller.has_value());
  auto empty_caller = decoded<VerifyApiKeyResponse>("0A 00");
  ASSERT_TRUE(empty_caller.caller.has_value());
  EXPECT_EQ(empty_caller.caller->tenant_id, "");

  // Retention absent, present without member, and forever false are three values.
  PausePolicy absent;
  PausePolicy no_member = decoded<PausePolicy>("22 00");
  PausePolicy forever_false = decoded<PausePolicy>("22 02 10 00");
  EXPECT_NE(absent, no_member);
  EXPECT_NE(no_member, forever_false);
  // std::get throws if another member is held, so this also checks that the varint 0 selected
  // kForever instead of leaving the oneof unset.
  EXPECT_EQ(std::get<RetentionPolicy::kForever>(forever_false.retention->policy), false);

  // Optional numbers become present at 0.
  auto expiry = decoded<RestorePoint>("18 00");
  EXPECT_EQ(expiry.expires_at_unix_seconds, std::optional<std::uint64_t>(0));
  EXPECT_NE(expiry, RestorePoint{});

  // The input has id "r" and field 3 = 4 but no kind, which therefore reads as Delete, number 0.
  auto op = decoded<CompletedOperation>("0A 01 72 18 04");
  EXPECT_EQ(op.kind, OperationKind::Delete);
  EXPECT_EQ(op.expected_revision, 4u);

  auto failure = decoded<EnvironmentRecord>("62 00");
  ASSERT_TRUE(failure.failure.has_value());
  EXPECT_EQ(failure.failure->reason, RuntimeFailureReason::Unspecified);
}

TEST(DecodeValues, OpenEnumerationsAndNumberWidths) {
  // Unknown numbers are kept, compare only to themselves and are written back.
  auto rule = decoded<NetworkRule>("18 09");
  EXPECT_EQ(static_cast<int>(rule.protocol), 9);
  EXPECT_EQ(hex(proto::encode(rule)), "18 09");

  // The ten bytes are the 64-bit form of -1; keeping the low 32 bits gives -1 again. A negative
  // number must not fall back to Unspecified.
  auto state = decoded<EnvironmentRecord>("18 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(static_cast<int>(state.state), -1);
  EXPECT_NE(state.state, EnvironmentState::Unspecified);

  auto durability = decoded<EnvironmentResult>("10 02");
  EXPECT_NE(durability.durability, Durability::Confirmed);

  // uint32 keeps the low 32 bits of a wider varint; bool is any non-zero varint.
  EXPECT_EQ(decoded<RestartPolicy>("08 83 80 80 80 10").max_attempts, 3u);
  // 83 80 80 80 10 is 3 + 16 * 2^28 = 4294967299, and dropping the bits above 32 leaves 3.
  EXPECT_EQ(decoded<NetworkRule>("38 83 80 80 80 10").priority, 3u);
  // FF FF FF FF 0F is exactly 2^32 - 1, the largest value that loses nothing.
  EXPECT_EQ(decoded<EnvironmentRecord>("50 FF FF FF FF 0F").restart_attempts, 4294967295u);
  EXPECT_TRUE(decoded<CallerContext>("10 05").administrator);
  EXPECT_EQ(decoded<CheckpointArtifact>("18 FF FF FF FF FF FF FF FF FF 01").size_bytes, -1);

  // Meanings are not judged on decode.
  auto route = decoded<RouteFrame>("08 00 2A 07 40 03 52 03 F0 A2 04");
  ASSERT_EQ(route.upserts.size(), 1u);
  // Field 5 holds a route of 7 bytes: field 8 = 3, then a packed list of 3 bytes. The mode is kept
  // as a number even though decoding does not check what it means.
  EXPECT_EQ(static_cast<int>(route.upserts[0].tunnel_security_mode), 3);
  // F0 A2 04 is 112 + 34 * 128 + 4 * 16384 = 70000. That is above 65535, the highest port, so
  // range checks have to happen after decoding.
  EXPECT_EQ(route.upserts[0].forwarded_ports, std::vector<std::uint32_t>{70000});
}

TEST(DecodeValues, MapsListsAndUnknownFields) {
  // A record without key inserts ""; a repeated key keeps the later value.
  EXPECT_EQ(decoded<SchedulingPolicy>("0A 03 12 01 76").labels, (StringMap{{"", "v"}}));
  // An entry with a key and no value stores the empty string under that key; the entry is not
  // dropped.
  EXPECT_EQ(decoded<SchedulingPolicy>("0A 03 0A 01 61").labels, (StringMap{{"a", ""}}));
  // Both entries have the key "a", first with "1" and then with "2".
  EXPECT_EQ(decoded<NodeEndpoint>("32 06 0A 01 61 12 01 31 32 06 0A 01 61 12 01 32").labels,
            (StringMap{{"a", "2"}}));
  // Entry order does not matter; list order does.
  EXPECT_EQ(decoded<SchedulingPolicy>("0A 06 0A 01 61 12 01 31 0A 06 0A 01 62 12 01 32"),
            decoded<SchedulingPolicy>("0A 06 0A 01 62 12 01 32 0A 06 0A 01 61 12 01 31"));
  // The same two elements, one empty and one holding an empty field 2, in opposite orders.
  EXPECT_NE(decoded<SchedulingPolicy>("1A 00 1A 02 12 00"),
            decoded<SchedulingPolicy>("1A 02 12 00 1A 00"));
  // An unknown field inside a map entry is skipped.
  EXPECT_EQ(decoded<SchedulingPolicy>("0A 05 18 01 0A 01 61").labels, (StringMap{{"a", ""}}));

  // Packed and unpacked numbers mix and append in order.
  EXPECT_EQ(decoded<ExecutionOptions>("28 50 28 BB 03").ports,
            decoded<ExecutionOptions>("2A 03 50 BB 03").ports);
  // 28 50 is a single 80, 2A 02 BB 03 a packed list with 59 + 3 * 128 = 443, and 28 16 a single
  // 22. A packed record appends to the list and does not replace what came before.
  EXPECT_EQ(decoded<ExecutionOptions>("28 50 2A 02 BB 03 28 16").ports,
            (std::vector<std::uint32_t>{80, 443, 22}));
  EXPECT_EQ(decoded<PublishedRoute>("50 50 52 02 BB 03").forwarded_ports,
            (std::vector<std::uint32_t>{80, 443}));

  // Unassigned and unknown numbers are skipped whatever their wire type.
  for (const char* input :
       {"08 05", "0A 01 61", "0D 00 00 00 00", "09 00 00 00 00 00 00 00 00", "0B 08 01 0C"}) {
    // The inputs give field 1 as varint, length-delimited, fixed32, fixed64 and a group. The group
    // 0B 08 01 0C has a field of its own, so skipping must go on to the matching end key.
    SCOPED_TRACE(input);
    EXPECT_EQ(decoded<PausePolicy>(input), PausePolicy{});
  }
  // Number 7 is ignored here both as a varint and as a string, so a stored record with either form
  // still decodes.
  EXPECT_EQ(decoded<EnvironmentRecord>("38 05 3A 01 61"), EnvironmentRecord{});
  EXPECT_EQ(decoded<SnapshotReference>("1A 01 61"), SnapshotReference{});
  EXPECT_EQ(decoded<RevokeTenantKeyResponse>("0A 01 61 10 01"), RevokeTenantKeyResponse{});
  auto s3 = decoded<S3Source>("0A 01 65 32 01 78");
  // Field 6 is gone after encoding again. Unknown fields are lost in a round trip, unlike unknown
  // enumeration numbers, which are written back.
  EXPECT_EQ(proto::encode(s3), unhex("0A 01 65"));
}

TEST(DecodeValues, RepeatedOccurrencesMerge) {
  // Oneof: the last member wins; the same member merges.
  EXPECT_TRUE(
      std::holds_alternative<ExecProbe>(decoded<ProbeSpec>("0A 02 08 50 1A 03 0A 01 78").action));
  // The second occurrence carries only a path: "/a" becomes "/b" while port 80 from the first one
  // stays.
  auto http = decoded<ProbeSpec>("0A 06 08 50 12 02 2F 61 0A 04 12 02 2F 62");
  EXPECT_EQ(std::get<HttpGetProbe>(http.action), (HttpGetProbe{80, "/b"}));
  // Lists inside the repeated member append, so the second command does not replace the first.
  auto exec = decoded<ProbeSpec>("1A 03 0A 01 61 1A 03 0A 01 62");
  EXPECT_EQ(std::get<ExecProbe>(exec.action).command, (std::vector<std::string>{"a", "b"}));

  // Each order of the two members is tried, so the result must depend on input order and not on
  // the field number.
  EXPECT_EQ(std::get<RetentionPolicy::kForever>(decoded<RetentionPolicy>("08 05 10 01").policy),
            true);
  EXPECT_EQ(std::get<RetentionPolicy::kTtlSeconds>(decoded<RetentionPolicy>("10 01 08 05").policy),
            5u);

  auto to_template = decoded<SnapshotReference>("0A 01 65 12 03 0A 01 6E");
  EXPECT_EQ(std::get<SnapshotReference::kTemplate>(to_template.owner),
            (TemplateReference{"n", ""}));
  auto to_id = decoded<SnapshotReference>("12 03 0A 01 6E 0A 01 65");
  EXPECT_EQ(std::get<SnapshotReference::kEnvironmentId>(to_id.owner), "e");
  // The first occurrence sets field 1 to "n" and the second sets field 2 to "t". As the same
  // member is already held, it is continued and not started afresh.
  auto merged = decoded<SnapshotReference>("12 03 0A 01 6E 12 03 12 01 74");
  EXPECT_EQ(std::get<SnapshotReference::kTemplate>(merged.owner), (TemplateReference{"n", "t"}));

  StorageSource first;
  first.source.emplace<StorageSource::kS3>(S3Source{"e", "b", "o", "id", "secret"});
  // Putting encoded bytes one after the other merges them. The added part names the S3 member
  // again and sets only its field 2, so "b" becomes "B" and the other four strings stay.
  std::string bytes = proto::encode(first) + unhex("12 03 12 01 42");
  auto s3 = proto::decode<StorageSource>(bytes);
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(std::get<StorageSource::kS3>(s3->source), (S3Source{"e", "B", "o", "id", "secret"}));
  // The local path "l" comes first and the image "i" second, so the image replaces it.
  auto image = decoded<StorageSource>("1A 01 6C 0A 01 69");
  EXPECT_EQ(image.source.index(), StorageSource::kImage);
  EXPECT_EQ(std::get<StorageSource::kImage>(image.source), "i");
  // An empty image member differs from no member and from an empty local path.
  StorageSource empty_image = decoded<StorageSource>("0A 00");
  StorageSource empty_local = decoded<StorageSource>("1A 00");
  EXPECT_NE(empty_image, StorageSource{});
  // Both hold an empty string. std::variant compares which member is active before the values, and
  // that alone tells them apart.
  EXPECT_NE(empty_image, empty_local);

  // Nested messages merge field by field; the out-of-line failure too.
  auto record = decoded<EnvironmentRecord>("62 02 08 01 62 03 1A 01 6D");
  ASSERT_TRUE(record.failure.has_value());
  EXPECT_EQ(record.failure->reason, RuntimeFailureReason::OomKilled);
  EXPECT_EQ(record.failure->message, "m");
  // max_attempts comes from the first occurrence and the second field from the next one; the third
  // field was in neither and stays 0.
  auto restart = decoded<LifecyclePolicy>("12 02 08 02 12 02 10 03");
  EXPECT_EQ(*restart.restart, (RestartPolicy{2, 3, 0}));

  // proto::merge() continues an existing value.
  EnvironmentSpec spec;
  spec.id = "a";
  // The test is the reverse of the one for decode: merge() returns a value only when there is an
  // error.
  ASSERT_FALSE(proto::merge(spec, unhex("12 01 74")).has_value());
  EXPECT_EQ(spec.id, "a");
  EXPECT_EQ(spec.tenant_id, "t");
}

}  // namespace
}  // namespace qor::control

namespace qor::control {
namespace {

// Every prefix and every single-byte corruption of a full record either decodes or
// fails with an error; nothing is read out of bounds (run under ASan).
TEST(DecodeRobustness, PrefixesAndCorruptionsFailCleanly) {
  // The record is filled to cover several wire shapes at once: nested messages, a map, a packed
  // list, a oneof and a repeated message.
  EnvironmentRecord record;
  record.spec.emplace().id = "e";
  record.spec->env = {{"k", "v"}};
  record.spec->execution.emplace().ports = {80, 443};
  record.spec->execution->readiness_probe.emplace().action.emplace<ExecProbe>(
      ExecProbe{{"/bin/true"}});
  record.spec->scheduling.emplace().placement_groups.push_back(PlacementGroup{
      PlacementTarget::First, {WeightedSelector{LabelSelector{}, 1}}, true, false, false});
  record.checkpoint.emplace().origin.emplace().runtime_id = "r";
  record.failure.emplace().probe_failure.emplace().http_status = 503;
  const std::string bytes = proto::encode(record);
  int failures = 0;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = proto::decode<EnvironmentRecord>(std::string_view(bytes).substr(0, n));
    // Not each prefix fails. The empty one decodes to the default record, and a cut exactly
    // between two top-level fields is a valid shorter message, so only some failures are required.
    if (!r) ++failures;
  }
  EXPECT_GT(failures, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // These bytes upset the structure in different ways: 00 as a key has field number 0, 7F is the
    // largest one-byte varint, 80 and FF say that another varint byte follows, and 0B and 0C open
    // and close a group of field 1.
    for (unsigned char b : {0x00, 0x7F, 0x80, 0xFF, 0x0B, 0x0C}) {
      // A fresh copy for each try keeps the damage to one byte.
      std::string corrupt = bytes;
      corrupt[i] = static_cast<char>(b);
      auto r = proto::decode<EnvironmentRecord>(corrupt);
      if (!r) {
        // A changed byte can still give a valid message, for example a different letter in a
        // string, so success is accepted and an error only has to have a text.
        EXPECT_FALSE(r.error().display().empty());
      }
    }
  }
  EXPECT_TRUE(proto::decode<EnvironmentRecord>(bytes).value() == record);
}

}  // namespace
}  // namespace qor::control
