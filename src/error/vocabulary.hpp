#pragma once
// The vocabulary of HTTP error details: what kind of failure it was, what the
// client may do next, and what is known about a requested write. Only the JSON
// strings leave the process; nothing reads them back.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "core/probe_failure.hpp"
#include "core/scheduling_failure.hpp"

namespace qor::error {

enum class ErrorCode : std::uint8_t {
  InvalidArgument,    // "INVALID_ARGUMENT": malformed, or breaks a validation rule
  Unauthenticated,    // "UNAUTHENTICATED": no valid credential
  PermissionDenied,   // "PERMISSION_DENIED": the caller may not do this
  NotFound,           // "NOT_FOUND": the addressed object does not exist
  Conflict,           // "CONFLICT": conflicts with existing state
  ResourceExhausted,  // "RESOURCE_EXHAUSTED": capacity or an admission limit is exhausted
  Unsupported,        // "UNSUPPORTED": the operation is not supported
  DeadlineExceeded,   // "DEADLINE_EXCEEDED": the operation's deadline passed
  Unavailable,        // "UNAVAILABLE": a dependency is unavailable
  DataLoss,           // "DATA_LOSS": data was lost or damaged
  OutcomeUnknown,     // "OUTCOME_UNKNOWN": a write was sent; whether it took effect is unknown
  Internal,           // "INTERNAL": any other failure
};

enum class RetryDirective : std::uint8_t {
  Never,          // "never": do not repeat the request
  SameOperation,  // "same_operation": repeat the same operation
  AfterBackoff,   // "after_backoff": repeat after waiting
};

enum class OperationOutcome : std::uint8_t {
  NotStarted,  // "not_started": the change was not started
  Unknown,     // "unknown": may or may not have been applied; read before retrying
  Committed,   // "committed": the change was applied
  Terminal,    // "terminal": ended in a final state that repeating will not change
};

// The JSON strings of the members.
std::string_view to_string(ErrorCode code);
std::string_view to_string(RetryDirective retry);
std::string_view to_string(OperationOutcome outcome);

// Member writers of an error detail's JSON object value: each turns the value
// into JSON and puts it under `key`, replacing an earlier member of that key.
// The object keeps its members in ascending byte order of their keys. The
// failure records are written in their value form.
void write_member(nlohmann::json& detail, std::string_view key, ErrorCode code);
void write_member(nlohmann::json& detail, std::string_view key, RetryDirective retry);
void write_member(nlohmann::json& detail, std::string_view key, OperationOutcome outcome);
void write_member(nlohmann::json& detail, std::string_view key,
                  const core::probes::ProbeFailure& failure);
void write_member(nlohmann::json& detail, std::string_view key,
                  const core::scheduling::SchedulingFailure& failure);
void write_member(nlohmann::json& detail, std::string_view key, std::string_view text);

// An optional member is written only when present: never as null.
template <class T>
void write_member(nlohmann::json& detail, std::string_view key, const std::optional<T>& value) {
  if (value) write_member(detail, key, *value);
}

}  // namespace qor::error
