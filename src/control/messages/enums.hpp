/*
 * Gives the numbers that enumerated message fields take on the wire. Each enum has a fixed 32-bit
 * base, so an unknown number is still a legal value of the type and a switch needs a path for it.
 * Value-initialised fields start at 0, which is Unspecified in some enums but a working choice in
 * others, such as IdleAction::Delete.
 */
#pragma once
// Enumerations of the control protocol and the string map type.

#include <cstdint>
#include <map>
#include <string>

#include "proto/codec.hpp"

namespace qor::control {

using StringMap = std::map<std::string, std::string>;

// Counted from 1: 0 is unspecified.
enum class NetworkAction : std::int32_t { Unspecified = 0, Allow = 1, Deny = 2 };

enum class NetworkDirection : std::int32_t { Unspecified = 0, Ingress = 1, Egress = 2, Both = 3 };

enum class NetworkProtocol : std::int32_t { Unspecified = 0, Any = 1, Tcp = 2, Udp = 3, Icmp = 4 };

enum class TrafficMode : std::int32_t { Unspecified = 0, Stateless = 1, Stateful = 2 };

// Counted from 0: 0 is the mode None.
enum class DataPlaneSecurityMode : std::int32_t { None = 0, Tls = 1, TlsToken = 2 };

enum class IdleAction : std::int32_t { Delete = 0, Pause = 1 };

enum class CheckpointStorage : std::int32_t { Configured = 0, Local = 1, Shared = 2 };

// The scheduling conversion subtracts one: Gt, 5 here, becomes domain variant 4, while 0 and 7
// fail.
enum class LabelOperator : std::int32_t {
  Unspecified = 0,
  In = 1,
  NotIn = 2,
  Exists = 3,
  DoesNotExist = 4,
  Gt = 5,
  Lt = 6,
};

enum class DeviceKind : std::int32_t { Unspecified = 0, Gpu = 1, Npu = 2 };

enum class WhenUnsatisfiable : std::int32_t { Unspecified = 0, First = 1, Second = 2 };

enum class PlacementTarget : std::int32_t { Unspecified = 0, First = 1, Second = 2 };

// The numbers are not a lifecycle order: Resuming is 9 but Running is 3, so compare by name and
// not with less-than.
enum class EnvironmentState : std::int32_t {
  Unspecified = 0,
  Pending = 1,
  Starting = 2,
  Running = 3,
  Deleting = 4,
  Deleted = 5,
  Failed = 6,
  Pausing = 7,
  Paused = 8,
  Resuming = 9,
};

// The operations executor's own kinds; 0 (Delete) is a real member.
enum class OperationKind : std::int32_t {
  Delete = 0,
  Pause = 1,
  Resume = 2,
  Snapshot = 3,
  UpdateNetworkPolicy = 4,
  Reload = 5,
};

enum class RuntimeFailureReason : std::int32_t {
  Unspecified = 0,
  OomKilled = 1,
  Exited = 2,
  Missing = 3,
  ProbeFailed = 4,
  DeadlineExceeded = 5,
};

enum class Durability : std::int32_t { Unspecified = 0, Confirmed = 1 };

enum class SnapshotState : std::int32_t { Unspecified = 0, Ready = 1, Deleting = 2, Deleted = 3 };

}  // namespace qor::control
