/*
 * Defines the plain value types that carry reusable snapshots to and from SnapshotService. A
 * ReusableSnapshot owns its names, an optional environment template and artifact, and a list of
 * references that each point to an environment or to a template. The get, delete and list requests
 * carry an optional caller beside their keys. QOR_PROTO_MESSAGE declares a descriptor for each
 * struct; tables.cpp defines it together with ==, so a new member here also needs a table entry
 * there.
 */
#pragma once
// Reusable snapshots and the messages of SnapshotService.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/messages/caller.hpp"
#include "control/messages/environment.hpp"
#include "proto/codec.hpp"

namespace qor::control {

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
  // Variant indices for std::get and emplace. The table in tables.cpp passes the same 1 and 2, so
  // reordering Owner means changing both.
  static constexpr std::size_t kEnvironmentId = 1;
  static constexpr std::size_t kTemplate = 2;
  snapshot_reference::Owner owner;
  bool operator==(const SnapshotReference&) const;
};
QOR_PROTO_MESSAGE(SnapshotReference);

struct ReusableSnapshot {
  std::string id;
  std::vector<std::string> names;
  // `template` is a C++ keyword, hence the underscore.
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

struct ListSnapshotsResponse {
  std::vector<ReusableSnapshot> snapshots;
  std::string next_page_token;
  bool operator==(const ListSnapshotsResponse&) const;
};
QOR_PROTO_MESSAGE(ListSnapshotsResponse);

}  // namespace qor::control
