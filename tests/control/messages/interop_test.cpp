// Our codec against libprotobuf classes generated from src/control/control.proto:
// bytes cross in both directions, and our field tables, enumerations and method
// table match the schema.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <set>

#include "control/messages/all.hpp"
#include "control/messages/methods.hpp"
#include "control/messages/registry.hpp"
#include "proto/codec.hpp"
#include "proto/wire.hpp"
#include "tests/control/messages/samples.hpp"

namespace qor::proto::testing {
namespace {

namespace gp = google::protobuf;
namespace w = qor::proto::wire;

// Comparison goes through protobuf reflection, so map entries are matched by key whatever order
// they were stored in, and an optional field set to its default differs from one left unset.
template <class Theirs>
void expect_peer_equal(const Theirs& got, const Theirs& want) {
  gp::util::MessageDifferencer differ;
  std::string diff;
  // The report has to be requested before Compare runs, since Compare fills diff as it finds
  // differences.
  differ.ReportDifferencesToString(&diff);
  // The streamed text is evaluated only after Compare has failed, so diff is complete by then. The
  // cut at 2000 characters keeps a mismatch in a frame of thousands of routes readable, and substr
  // accepts a shorter string.
  EXPECT_TRUE(differ.Compare(got, want)) << diff.substr(0, 2000);
}

// Ours encoded parses there to the independently built peer message, and the
// peer's encoding parses here to ours.
template <class Ours, class Theirs>
void expect_crosses_both_ways(const Ours& ours_msg, const Theirs& theirs_msg) {
  // The ASSERT macros return from this function only, which is why it must return void. The
  // calling test carries on, so a second crossing in the same test still runs after the first one
  // has failed.
  Theirs parsed;
  ASSERT_TRUE(parsed.ParseFromString(proto::encode(ours_msg)));
  expect_peer_equal(parsed, theirs_msg);

  // The peer's bytes come from theirs_msg and not from parsed, so this direction does not depend
  // on what our encoder produced above.
  std::string peer_bytes;
  ASSERT_TRUE(theirs_msg.SerializeToString(&peer_bytes));
  auto back = proto::decode<Ours>(peer_bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // This relies on the structs' own operator==, so a member that the operator does not look at
  // would not be checked in this direction.
  EXPECT_TRUE(*back == ours_msg);

  // Sizes agree except where the peer writes empty map keys or values, which we
  // leave out.
  EXPECT_LE(proto::encoded_len(ours_msg), peer_bytes.size());
}

TEST(Interop, FullSpecificationCrossesBothWays) {
  expect_crosses_both_ways(full_spec(), peer_full_spec());
}

TEST(Interop, RecordWithCheckpointCrossesBothWays) {
  expect_crosses_both_ways(record_with_checkpoint(), peer_record_with_checkpoint());
  // Wrapped in the reply and the directory frame.
  ours::EnvironmentResult result{record_with_checkpoint(), ours::Durability::Confirmed};
  // The peer reply is put together from the same record builder pair as above, so a failure here
  // but not above points at the wrapper's own fields.
  peer::EnvironmentResult peer_result;
  *peer_result.mutable_record() = peer_record_with_checkpoint();
  peer_result.set_durability(peer::DURABILITY_CONFIRMED);
  expect_crosses_both_ways(result, peer_result);
}

// Equality of bytes is a stricter demand than equality after parsing. It can be made for this
// frame because it holds no map entries, whose order libprotobuf does not fix, and it needs both
// sides to write fields in the same order.
TEST(Interop, RouteFrameWithTenThousandRoutesCrossesBothWays) {
  auto ours_frame = route_frame(10000);
  auto theirs = peer_route_frame(10000);
  expect_crosses_both_ways(ours_frame, theirs);
  // Without empty strings our bytes are the peer's bytes.
  EXPECT_EQ(proto::encode(ours_frame), theirs.SerializeAsString());
}

TEST(Interop, PeerUnpackedNumbersAndUnknownFieldsAreRead) {
  // A peer may send repeated numbers unpacked and fields we do not know.
  peer::PublishedRoute route;
  route.set_environment_id("e");
  route.add_forwarded_ports(80);
  route.add_forwarded_ports(443);
  std::string bytes = route.SerializeAsString();
  // A message is just a run of fields, so an extra one can be glued to the end. F8 06 is the
  // varint 0x78 + 6 * 128 = 888, which is field 111 with wire type 0, and 01 is its value. The
  // literal contains no zero byte, so all three bytes are appended.
  auto ours_route = proto::decode<ours::PublishedRoute>(bytes + "\xF8\x06\x01");  // field 99
  ASSERT_TRUE(ours_route.has_value());
  EXPECT_EQ(ours_route->forwarded_ports, (std::vector<std::uint32_t>{80, 443}));
}

// ---------------------------------------------------------------------------
// Conformance: every table against the schema's descriptors.

const gp::FileDescriptor* schema() { return peer::EnvironmentSpec::descriptor()->file(); }

// Gives the descriptor type a table row should have in the schema. Map shares TYPE_MESSAGE with
// Message because protobuf presents a map as a repeated, generated entry message; the caller tells
// the two apart with is_map.
gp::FieldDescriptor::Type expected_type(w::Type t) {
  using F = gp::FieldDescriptor;
  switch (t) {
    case w::Type::Uint64:
      return F::TYPE_UINT64;
    case w::Type::Uint32:
      return F::TYPE_UINT32;
    case w::Type::Int32:
      return F::TYPE_INT32;
    case w::Type::Int64:
      return F::TYPE_INT64;
    case w::Type::Bool:
      return F::TYPE_BOOL;
    case w::Type::Enum:
      return F::TYPE_ENUM;
    case w::Type::String:
      return F::TYPE_STRING;
    case w::Type::Bytes:
      return F::TYPE_BYTES;
    case w::Type::Fixed64:
      return F::TYPE_FIXED64;
    case w::Type::Fixed32:
      return F::TYPE_FIXED32;
    case w::Type::Double:
      return F::TYPE_DOUBLE;
    case w::Type::Message:
    case w::Type::Map:
      return F::TYPE_MESSAGE;
  }
  // Reached only by a value without a case above. No case returns TYPE_GROUP, so the comparison in
  // the field table test fails for such a row instead of matching by chance.
  return F::TYPE_GROUP;
}

// The tables are walked first and the schema second, so a message missing on either side is
// noticed. An ASSERT inside the loops ends the whole test, so tables after the first fatal
// mismatch are not looked at in that run.
TEST(Conformance, FieldTablesMatchTheSchema) {
  std::set<std::string> ours_names;
  for (const w::MessageDesc* desc : ours::all_messages()) {
    SCOPED_TRACE(std::string(desc->name));
    ours_names.insert(std::string(desc->name));
    const gp::Descriptor* theirs = schema()->FindMessageTypeByName(std::string(desc->name));
    ASSERT_NE(theirs, nullptr);
    // The equal count, strictly ascending numbers and the lookup by number together prove a
    // one-to-one match: with as many distinct rows as schema fields, and a schema field found for
    // each row, no schema field is left over.
    EXPECT_EQ(theirs->field_count(), static_cast<int>(desc->fields.size()));
    // Protobuf field numbers begin at 1, so starting from 0 accepts a first row numbered 1 and
    // rejects one numbered 0. A sequence 1, 2, 2 fails at the third row, so duplicates are caught
    // as well.
    std::uint32_t previous = 0;
    for (const w::FieldDesc& f : desc->fields) {
      SCOPED_TRACE(std::string(f.name));
      EXPECT_GT(f.number, previous) << "table not in ascending number";
      previous = f.number;
      const gp::FieldDescriptor* tf = theirs->FindFieldByNumber(static_cast<int>(f.number));
      ASSERT_NE(tf, nullptr);
      EXPECT_EQ(tf->name(), f.name);
      EXPECT_EQ(tf->type(), expected_type(f.type));
      EXPECT_EQ(tf->is_map(), f.type == w::Type::Map);
      // Protobuf reports a map field as repeated, so a Map row is expected to be repeated whatever
      // its card says.
      EXPECT_EQ(tf->is_repeated(), f.card == w::Card::Repeated || f.type == w::Type::Map);
      // Only numbers, booleans and enumerations can be packed. Length-delimited types are left out
      // because the format has no packed form for them.
      if (f.card == w::Card::Repeated && f.type != w::Type::Message && f.type != w::Type::String &&
          f.type != w::Type::Bytes) {
        EXPECT_TRUE(tf->is_packed());
      }
      // Presence: optional fields and nested messages have it, oneof members sit in
      // their real oneof.
      EXPECT_EQ(tf->has_presence(), f.card == w::Card::Optional || f.card == w::Card::Oneof);
      // A proto3 optional field sits in a synthetic oneof of its own. real_containing_oneof leaves
      // those out, so an Optional row correctly expects null here.
      const gp::OneofDescriptor* oneof = tf->real_containing_oneof();
      if (f.card == w::Card::Oneof) {
        ASSERT_NE(oneof, nullptr);
        EXPECT_EQ(oneof->name(), f.oneof);
      } else {
        EXPECT_EQ(oneof, nullptr);
      }
      if (f.type == w::Type::Message) {
        // The message member is called to obtain the nested descriptor, so the null check must be
        // fatal and come first.
        ASSERT_NE(f.message, nullptr);
        EXPECT_EQ(tf->message_type()->name(), f.message().name);
      }
      if (f.type == w::Type::Map) {
        // The tables have one Map type with no key or value type of its own, so a schema map of
        // anything but string to string must fail here.
        EXPECT_EQ(tf->message_type()->map_key()->type(), gp::FieldDescriptor::TYPE_STRING);
        EXPECT_EQ(tf->message_type()->map_value()->type(), gp::FieldDescriptor::TYPE_STRING);
      }
    }
  }
  // And every schema message has a table.
  for (int i = 0; i < schema()->message_type_count(); ++i) {
    // Only top-level messages are listed by the file descriptor. The entry types generated for
    // maps are nested in their parent message and so need no table.
    EXPECT_TRUE(ours_names.count(schema()->message_type(i)->name()))
        << schema()->message_type(i)->name();
  }
  // With the schema names already found in the set, an equal size means the set has no further
  // name.
  EXPECT_EQ(static_cast<int>(ours_names.size()), schema()->message_type_count());
}

// Every schema enumeration is counted from 0 without a gap, and the last
// member of ours is its last value: a value added on one side only fails here.
TEST(Conformance, EnumerationsMatchTheSchema) {
  struct Row {
    const char* name;
    std::int32_t last;
  };
  // A generic lambda, because each row passes a member of a different enumeration type.
  auto last = [](auto member) { return static_cast<std::int32_t>(member); };
  const Row rows[] = {
      {"NetworkAction", last(ours::NetworkAction::Deny)},
      {"NetworkDirection", last(ours::NetworkDirection::Both)},
      {"NetworkProtocol", last(ours::NetworkProtocol::Icmp)},
      {"TrafficMode", last(ours::TrafficMode::Stateful)},
      {"DataPlaneSecurityMode", last(ours::DataPlaneSecurityMode::TlsToken)},
      {"IdleAction", last(ours::IdleAction::Pause)},
      {"CheckpointStorage", last(ours::CheckpointStorage::Shared)},
      {"LabelOperator", last(ours::LabelOperator::Lt)},
      {"DeviceKind", last(ours::DeviceKind::Npu)},
      {"WhenUnsatisfiable", last(ours::WhenUnsatisfiable::Second)},
      {"PlacementTarget", last(ours::PlacementTarget::Second)},
      {"EnvironmentState", last(ours::EnvironmentState::Resuming)},
      {"OperationKind", last(ours::OperationKind::Reload)},
      {"RuntimeFailureReason", last(ours::RuntimeFailureReason::DeadlineExceeded)},
      {"Durability", last(ours::Durability::Confirmed)},
      {"SnapshotState", last(ours::SnapshotState::Deleted)},
  };
  // Catches a schema enumeration that has no row here, which the loop over the rows could not
  // notice.
  EXPECT_EQ(schema()->enum_type_count(), static_cast<int>(std::size(rows)));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const gp::EnumDescriptor* theirs = schema()->FindEnumTypeByName(row.name);
    ASSERT_NE(theirs, nullptr);
    // If our last member were 2, the schema would need three values, numbered 0, 1 and 2 in
    // declaration order. Only numbers are compared; the schema's value names merely label a
    // failure.
    EXPECT_EQ(theirs->value_count(), row.last + 1);
    for (int i = 0; i < theirs->value_count(); ++i) {
      EXPECT_EQ(theirs->value(i)->number(), i) << theirs->value(i)->name();
    }
  }
}

// Our method table against the list written here (path, request and
// response messages, kind) and against the methods of the .proto schema.
TEST(Conformance, MethodTableMatchesTheWrittenListAndTheProtoSchema) {
  using K = ours::MethodKind;
  struct Row {
    const char* path;
    const char* request;
    const char* response;
    K kind;
  };
  // Rows are paired with all_methods() by position, so their order counts: moving a method in
  // either list makes this test fail even when the contents agree.
  const Row rows[] = {
      {"/qor.control.v1.AuthService/VerifyApiKey", "VerifyApiKeyRequest", "VerifyApiKeyResponse",
       K::Unary},
      {"/qor.control.v1.CoordinatorService/CreateEnvironment", "CreateEnvironmentRequest",
       "EnvironmentResult", K::Unary},
      {"/qor.control.v1.CoordinatorService/EnsureRunning", "EnsureRunningRequest",
       "GetEnvironmentResponse", K::Unary},
      {"/qor.control.v1.CoordinatorService/GetEnvironment", "GetEnvironmentRequest",
       "GetEnvironmentResponse", K::Unary},
      {"/qor.control.v1.CoordinatorService/RetireDormant", "GetEnvironmentRequest",
       "EnvironmentResult", K::Unary},
      {"/qor.control.v1.CoordinatorService/GetSchedulingQueue", "GetSchedulingQueueRequest",
       "GetSchedulingQueueResponse", K::Unary},
      {"/qor.control.v1.CoordinatorService/SetNodeScheduling", "SetNodeSchedulingRequest",
       "NodeSchedulingState", K::Unary},
      {"/qor.control.v1.CoordinatorService/WatchNodes", "WatchNodesRequest", "NodeDirectory",
       K::ServerStreaming},
      {"/qor.control.v1.CredentialService/CreateTenantKey", "CreateTenantKeyRequest",
       "CreateTenantKeyResponse", K::Unary},
      {"/qor.control.v1.CredentialService/ListTenantKeys", "ListTenantKeysRequest",
       "ListTenantKeysResponse", K::Unary},
      {"/qor.control.v1.CredentialService/RevokeTenantKey", "RevokeTenantKeyRequest",
       "RevokeTenantKeyResponse", K::Unary},
      {"/qor.control.v1.EnvironmentDirectoryService/WatchEnvironments", "WatchEnvironmentsRequest",
       "EnvironmentDirectoryFrame", K::ServerStreaming},
      {"/qor.control.v1.NodeService/CreateLocalEnvironment", "LocalEnvironmentCreateRequest",
       "EnvironmentResult", K::Unary},
      {"/qor.control.v1.NodeService/CreateSnapshot", "CreateSnapshotRequest",
       "CreateSnapshotResponse", K::Unary},
      {"/qor.control.v1.NodeService/DeleteEnvironment", "DeleteEnvironmentRequest",
       "EnvironmentResult", K::Unary},
      {"/qor.control.v1.NodeService/PauseEnvironment", "PauseEnvironmentRequest",
       "EnvironmentResult", K::Unary},
      {"/qor.control.v1.NodeService/ReloadEnvironment", "ReloadEnvironmentRequest",
       "EnvironmentResult", K::Unary},
      {"/qor.control.v1.NodeService/UpdateNetworkPolicy", "UpdateNetworkPolicyRequest",
       "EnvironmentResult", K::Unary},
      {"/qor.control.v1.RouteService/WatchRoutes", "WatchRoutesRequest", "RouteFrame",
       K::ServerStreaming},
      {"/qor.control.v1.SnapshotService/GetSnapshot", "GetSnapshotRequest", "ReusableSnapshot",
       K::Unary},
      {"/qor.control.v1.SnapshotService/ListSnapshots", "ListSnapshotsRequest",
       "ListSnapshotsResponse", K::Unary},
      {"/qor.control.v1.SnapshotService/DeleteSnapshot", "DeleteSnapshotRequest",
       "ReusableSnapshot", K::Unary},
  };
  auto methods = ours::all_methods();
  // Must be fatal, since the loop below indexes rows with positions taken from methods.
  ASSERT_EQ(methods.size(), std::size(rows));
  int schema_methods = 0;
  for (int i = 0; i < schema()->service_count(); ++i) {
    schema_methods += schema()->service(i)->method_count();
  }
  // The rows above add up the same way by service: 1 + 7 + 3 + 1 + 6 + 1 + 3 = 22 over seven
  // services. Together with the lookups below, this shows that the schema has no method without a
  // row.
  EXPECT_EQ(schema_methods, 22);
  EXPECT_EQ(schema()->service_count(), 7);

  for (std::size_t i = 0; i < methods.size(); ++i) {
    const auto& m = methods[i];
    const Row& row = rows[i];
    SCOPED_TRACE(row.path);
    EXPECT_EQ(m.path, row.path);
    EXPECT_EQ(m.request().name, row.request);
    EXPECT_EQ(m.response().name, row.response);
    EXPECT_EQ(m.kind, row.kind);
    // The same method in the schema.
    const gp::ServiceDescriptor* service = schema()->FindServiceByName(std::string(m.service));
    ASSERT_NE(service, nullptr);
    const gp::MethodDescriptor* method = service->FindMethodByName(std::string(m.name));
    ASSERT_NE(method, nullptr);
    // full_name includes the package, so the pieces join to a path such as
    // /qor.control.v1.AuthService/VerifyApiKey, while the lookup above takes the bare service
    // name.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), m.path);
    EXPECT_EQ(method->input_type()->name(), m.request().name);
    EXPECT_EQ(method->output_type()->name(), m.response().name);
    // The kind comparison below looks at the server side only, so a schema method turned into a
    // client stream would get past it without this check.
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), m.kind == K::ServerStreaming);
  }
  // Checked while compiling: the method constant carries its response as a C++ type, and a
  // mismatch there stops the build, whereas the loop above compares names at run time.
  static_assert(
      std::is_same_v<decltype(ours::methods::kRouteWatchRoutes)::ResponseType, ours::RouteFrame>);
}

}  // namespace
}  // namespace qor::proto::testing
