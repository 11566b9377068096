/*
 * Holds the requests a node receives for its environments. Apart from local creation, each one
 * names its target by assignment and adds a caller, an operation_id and an expected_revision;
 * CompletedOperation in environment.hpp has a matching id and expected_revision. assignment and
 * caller are optional and have to be tested first. Five of the six node methods answer with
 * EnvironmentResult, and snapshot creation has its own response.
 */
#pragma once
// Messages of NodeService: operations on one node's environments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/messages/caller.hpp"
#include "control/messages/coordinator.hpp"
#include "control/messages/environment.hpp"
#include "control/messages/snapshot.hpp"
#include "proto/codec.hpp"

namespace qor::control {

// Wraps a whole CreateEnvironmentRequest, whose own spec and caller are optional too, so two
// levels need a test.
struct LocalEnvironmentCreateRequest {
  std::optional<CreateEnvironmentRequest> request;
  std::string node_session_id;
  bool operator==(const LocalEnvironmentCreateRequest&) const;
};
QOR_PROTO_MESSAGE(LocalEnvironmentCreateRequest);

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
  // An absent policy and a present empty one are different values, so treat them as separate
  // cases.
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

// environment, and then the record inside it, may each be missing.
struct CreateSnapshotResponse {
  std::optional<ReusableSnapshot> snapshot;
  std::optional<EnvironmentResult> environment;
  bool operator==(const CreateSnapshotResponse&) const;
};
QOR_PROTO_MESSAGE(CreateSnapshotResponse);

struct DeleteEnvironmentRequest {
  std::optional<Assignment> assignment;
  std::optional<CallerContext> caller;
  // Optional only in this request: the others hold a plain integer, in which 0 and unset look the
  // same.
  std::optional<std::uint64_t> expected_revision;  // written whenever set, also 0
  std::string operation_id;
  bool operator==(const DeleteEnvironmentRequest&) const;
};
QOR_PROTO_MESSAGE(DeleteEnvironmentRequest);

}  // namespace qor::control
