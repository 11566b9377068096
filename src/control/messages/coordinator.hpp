/*
 * Carries requests to the coordinator and its answers. A create request wraps an EnvironmentSpec
 * and is answered with an EnvironmentResult, while the ensure and get requests name an environment
 * by id. These three hold an optional caller, so a receiver has to test it before reading the
 * tenant. The watch and queue requests have no fields and exist because each method constant needs
 * a request type.
 */
#pragma once
// Messages of CoordinatorService: creation, lookup, the scheduling queue and
// the node directory stream.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/messages/caller.hpp"
#include "control/messages/environment.hpp"
#include "proto/codec.hpp"

namespace qor::control {

// capacity and allocatable are optional, so a node that sent no figures differs from one that sent
// zeros. accepting_allocations starts false, so a message without the flag reads as not accepting.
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

// There is no deleted list as in RouteFrame, so a node's removal can show only as its absence from
// nodes.
struct NodeDirectory {
  std::uint64_t epoch = 0;
  std::vector<NodeEndpoint> nodes;
  std::uint64_t valid_for_millis = 0;
  bool operator==(const NodeDirectory&) const;
};
QOR_PROTO_MESSAGE(NodeDirectory);

struct WatchNodesRequest {
  bool operator==(const WatchNodesRequest&) const;
};
QOR_PROTO_MESSAGE(WatchNodesRequest);

// The timeouts are in seconds but the deadline is in milliseconds: a span of 30 seconds is 30 in
// the first unit and 30000 in the second.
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

struct NodeSchedulingState {
  std::string node_id;
  bool accepting_allocations = false;
  bool operator==(const NodeSchedulingState&) const;
};
QOR_PROTO_MESSAGE(NodeSchedulingState);

// A flag left unset is false, the same value as an explicit false.
struct SetNodeSchedulingRequest {
  std::string node_id;
  bool accepting_allocations = false;
  bool operator==(const SetNodeSchedulingRequest&) const;
};
QOR_PROTO_MESSAGE(SetNodeSchedulingRequest);

struct PendingEnvironment {
  std::optional<EnvironmentSpec> spec;
  std::uint64_t enqueue_time_millis = 0;
  bool operator==(const PendingEnvironment&) const;
};
QOR_PROTO_MESSAGE(PendingEnvironment);

struct GetSchedulingQueueRequest {
  bool operator==(const GetSchedulingQueueRequest&) const;
};
QOR_PROTO_MESSAGE(GetSchedulingQueueRequest);

struct GetSchedulingQueueResponse {
  std::vector<PendingEnvironment> environments;
  bool operator==(const GetSchedulingQueueResponse&) const;
};
QOR_PROTO_MESSAGE(GetSchedulingQueueResponse);

}  // namespace qor::control
