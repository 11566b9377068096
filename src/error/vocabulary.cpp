/*
 * Turns the values of an error detail into JSON and stores them as members of one object. The
 * enumerators are cast to indexes into fixed string tables, while the two failure records go
 * through their own JSON conversion. Each write_member overload differs only in that conversion
 * and then hands the result to one helper, which does the insertion. No state is kept between
 * calls.
 */
#include "error/vocabulary.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/failure_json.hpp"

namespace qor::error {

namespace {
// Indexed by the enumerator's number, so the order must follow ErrorCode: Conflict is 4 and
// kCodes[4] is "CONFLICT". The two tables below depend on their enums in the same way.
constexpr std::array<std::string_view, 12> kCodes = {
    "INVALID_ARGUMENT", "UNAUTHENTICATED",    "PERMISSION_DENIED", "NOT_FOUND",
    "CONFLICT",         "RESOURCE_EXHAUSTED", "UNSUPPORTED",       "DEADLINE_EXCEEDED",
    "UNAVAILABLE",      "DATA_LOSS",          "OUTCOME_UNKNOWN",   "INTERNAL",
};
constexpr std::array<std::string_view, 3> kRetries = {"never", "same_operation", "after_backoff"};
constexpr std::array<std::string_view, 4> kOutcomes = {"not_started", "unknown", "committed",
                                                       "terminal"};

// A detail that is not an object, such as a default-constructed null, is first replaced by an
// empty one, which discards any value it held.
void put(nlohmann::json& detail, std::string_view key, nlohmann::json value) {
  if (!detail.is_object()) detail = nlohmann::json::object();
  detail[std::string(key)] = std::move(value);
}
}  // namespace

// The index is not range-checked, so the code must be a declared enumerator.
std::string_view to_string(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }
std::string_view to_string(RetryDirective retry) {
  return kRetries[static_cast<std::size_t>(retry)];
}
std::string_view to_string(OperationOutcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)];
}

void write_member(nlohmann::json& detail, std::string_view key, ErrorCode code) {
  put(detail, key, to_string(code));
}
void write_member(nlohmann::json& detail, std::string_view key, RetryDirective retry) {
  put(detail, key, to_string(retry));
}
void write_member(nlohmann::json& detail, std::string_view key, OperationOutcome outcome) {
  put(detail, key, to_string(outcome));
}
void write_member(nlohmann::json& detail, std::string_view key,
                  const core::probes::ProbeFailure& failure) {
  put(detail, key, core::to_json_value(failure));
}
void write_member(nlohmann::json& detail, std::string_view key,
                  const core::scheduling::SchedulingFailure& failure) {
  put(detail, key, core::to_json_value(failure));
}
void write_member(nlohmann::json& detail, std::string_view key, std::string_view text) {
  put(detail, key, text);
}

}  // namespace qor::error
