/*
 * Models one environment as it is reported: EnvironmentRecord gathers spec, assignment, runtime,
 * checkpoint, last operation and failure, and two result types wrap it with a durability or with
 * addresses. Nested parts are optional or boxed, so code has to test each one before use. The
 * small types come first because std::optional stores its value in place and needs the complete
 * type.
 */
#pragma once
// Environment state and the results of environment operations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/messages/spec.hpp"
#include "proto/box.hpp"
#include "proto/codec.hpp"

namespace qor::control {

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

// Has the fields of DeviceAllocation plus healthy, which starts false, so a device sent without it
// reads as unhealthy.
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

// storage is free text and not a CheckpointStorage value. size_bytes is signed, so the type admits
// a negative size.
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
  // Optional here, unlike the expiry of TenantKey: no expiry and an expiry of 0 stay distinct.
  std::optional<std::uint64_t> expires_at_unix_seconds;
  std::string source_runtime_id;
  std::optional<RuntimeIdentity> origin;
  bool operator==(const RestorePoint&) const;
};
QOR_PROTO_MESSAGE(RestorePoint);

struct CompletedOperation {
  std::string id;
  // Starts at 0, which is OperationKind::Delete, so a default object reads as a delete. Whether an
  // operation is recorded shows in last_operation being set, not in this value.
  OperationKind kind{};
  std::uint64_t expected_revision = 0;
  bool operator==(const CompletedOperation&) const;
};
QOR_PROTO_MESSAGE(CompletedOperation);

struct ProbeFailure {
  std::string kind;
  std::string message;
  std::uint32_t consecutive_failures = 0;
  // Optional because 0 is a real exit code and has to differ from none reported.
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

}  // namespace qor::control
