#pragma once
// JSON forms of the typed failures and of the resource triple.
//
// Two renderings with the same members:
// - the text form, written straight into bytes with the members in
//   declaration order and no whitespace (gRPC status details);
// - the value form, a JSON object value whose members sort bytewise by key
//   (HTTP error details, the instance listing).
// An absent optional member is left out, except a runtime failure's
// "exit_code", which is always written (null when absent).
//
// The readers take exactly one JSON value (object, or array of all members in
// declaration order) with only whitespace around it, nested at most 128
// deep, and return the record or the first problem. A probe failure refuses
// keys it does not define; the other records skip them.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/probe_failure.hpp"
#include "core/resources.hpp"
#include "core/runtime_failure.hpp"
#include "core/scheduling_failure.hpp"
#include "json/reader.hpp"

namespace qor::core {

std::string to_json_text(const probes::ProbeFailure& failure);
std::string to_json_text(const RuntimeFailure& failure);
std::string to_json_text(const Resources& resources);
std::string to_json_text(const scheduling::SchedulingFailure& failure);

nlohmann::json to_json_value(const probes::ProbeFailure& failure);
nlohmann::json to_json_value(const RuntimeFailure& failure);
nlohmann::json to_json_value(const Resources& resources);
nlohmann::json to_json_value(const scheduling::SchedulingFailure& failure);

[[nodiscard]] json::Result<probes::ProbeFailure> probe_failure_from_json(std::string_view text);
[[nodiscard]] json::Result<RuntimeFailure> runtime_failure_from_json(std::string_view text);
[[nodiscard]] json::Result<Resources> resources_from_json(std::string_view text);
[[nodiscard]] json::Result<scheduling::SchedulingFailure> scheduling_failure_from_json(
    std::string_view text);

// Readers for composing into other records' readers (found by argument-
// dependent lookup from the json kit's member builders).
[[nodiscard]] json::Status read_json(json::Reader& r, Resources& out);
[[nodiscard]] json::Status read_json(json::Reader& r, RuntimeFailureReason& out);
[[nodiscard]] json::Status read_json(json::Reader& r, RuntimeFailure& out);

namespace probes {
[[nodiscard]] json::Status read_json(json::Reader& r, ProbeFailureKind& out);
[[nodiscard]] json::Status read_json(json::Reader& r, ProbeFailure& out);
}  // namespace probes

namespace scheduling {
[[nodiscard]] json::Status read_json(json::Reader& r, SchedulingFailure& out);
}  // namespace scheduling

}  // namespace qor::core
